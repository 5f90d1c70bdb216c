/*
 * Supplies the demo's disk and its background run. makeScratchFolder creates a fresh folder under
 * the temporary folder, and DemoDisk writes a sample image into it, removing the whole folder when
 * destroyed. DemoController runs the demo loop on its own thread until stop stops the pacer and
 * joins.
 */
#include "controller/demo_run.h"

#include <random>
#include <system_error>

namespace corvid {

namespace {

// A new folder under the system's temporary folder, with a name no other run has taken.
std::filesystem::path makeScratchFolder(std::string& failure) {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) {
        failure = "the demo cannot find the temporary folder: " + ec.message();
        return {};
    }
    std::random_device entropy;
    std::mt19937_64 names(entropy());
    // create_directory returns false without an error when the name already exists, so another
    // random name is tried, up to 100 times. A real error ends the search at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path made = base / ("corvid-demo-" + std::to_string(names()));
        if (std::filesystem::create_directory(made, ec)) {
            return made;
        }
        if (ec) {
            failure = "the demo cannot make a temporary folder: " + ec.message();
            return {};
        }
    }
    failure = "the demo cannot make a temporary folder";
    return {};
}

}  // namespace

DemoDisk::DemoDisk() {
    folder = makeScratchFolder(failure);
    // An empty folder means failure already holds the reason; imagePath is then left unset.
    if (folder.empty()) {
        return;
    }
    imagePath = folder / "sample.dsk";
    std::string error;
    if (!writeSampleImage(imagePath, error)) {
        failure = error;
    }
}

DemoDisk::~DemoDisk() {
    if (!folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
}

void DemoController::start() {
    thread = std::thread([this] { demo.runUntilStopped(); });
}

void DemoController::stop() {
    pacer.stop();
    // joinable guards against a stop without start, and against a second stop.
    if (thread.joinable()) {
        thread.join();
    }
}

// The remark about closing the window is left out when the demo runs headless.
std::string demoBanner(std::string_view line, std::string_view stopKeys, bool headless) {
    return "Demo: a simulated controller boots from a sample disk (" + std::to_string(kDemoTracks) +
           " tracks of " + std::to_string(kDemoTrackLen) + " bytes) in\ndrives 0 and 1, over " +
           std::string(line) + ". Stop it with " + std::string(stopKeys) +
           (headless ? "" : " or by closing the window") + ".\n";
}

}  // namespace corvid
