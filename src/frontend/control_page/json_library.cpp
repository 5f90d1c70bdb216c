// Boost.JSON is used from the headers alone: its compiled part is built here, once.
#include <boost/json/src.hpp>
