// Asio's and Beast's compiled parts, built here once rather than in every file that uses
// them (BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION, set by the
// build for every user).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
