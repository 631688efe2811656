#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "app/process_start.hpp"

int main(int argc, char** argv) {
    try {
        vistrel::start_process();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vistrel-receiver: %s\n", error.what());
        return 2;
    }
    try {
        return vistrel::run_application(vistrel::parse_command_line({argv + 1, argv + argc}));
    } catch (const std::exception& error) {
        // A failed start step: the log says nothing of it; the user sees this and the status.
        // Threads of the components that did start are still running: leave without destructors.
        std::fprintf(stderr, "vistrel-receiver: start-up failed: %s\n", error.what());
        std::fflush(nullptr);
        std::_Exit(3);
    }
}
