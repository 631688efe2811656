// Sets (or unsets) an environment variable for one test and restores it afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace vistrel::testing {

class EnvGuard {
public:
    EnvGuard(std::string name, std::optional<std::string> value) : _name(std::move(name)) {
        if (const char* old = std::getenv(_name.c_str())) _old = old;
        apply(value);
    }
    ~EnvGuard() { apply(_old); }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    void apply(const std::optional<std::string>& value) {
#ifdef _WIN32
        // An empty value removes the variable on Windows.
        _putenv_s(_name.c_str(), value ? value->c_str() : "");
#else
        if (value)
            ::setenv(_name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(_name.c_str());
#endif
    }
    std::string _name;
    std::optional<std::string> _old;
};

}  // namespace vistrel::testing
