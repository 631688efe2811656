#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "app/process_start.hpp"
#include "core/names.hpp"
#include "platform/system.hpp"
#include "platform/window_host.hpp"

int main(int argc, char** argv) {
    try {
        vistrel::start_process();
    } catch (const std::exception& error) {
        vistrel::platform::show_failure_notice(vistrel::APP_NAME, vistrel::start_failure_notice(error.what()));
        return 2;
    }
    try {
        return vistrel::run_application(vistrel::parse_command_line(vistrel::platform::command_line_arguments(argc, argv)));
    } catch (const std::exception& error) {
        // A failed start step: the log says nothing of it; the user sees this notice (Windows: a
        // message box, Linux: standard error). Threads of the components that did start are still
        // running: leave without destructors.
        std::fflush(nullptr);
        vistrel::platform::show_failure_notice(vistrel::APP_NAME, vistrel::start_failure_notice(error.what()));
        std::fflush(nullptr);
        std::_Exit(3);
    }
}
