// Setting and clearing an environment variable from a test, on either system.
#pragma once

#include <cstdlib>

namespace vorn::test {

// Windows has no variable that is set but empty: setting "" removes it.
#ifdef _WIN32
inline constexpr bool kEnvHoldsEmptyValues = false;
#else
inline constexpr bool kEnvHoldsEmptyValues = true;
#endif

inline void set_env(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value);
#else
  ::setenv(name, value, 1);
#endif
}

inline void unset_env(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");  // an empty value removes the variable on Windows
#else
  ::unsetenv(name);
#endif
}

}  // namespace vorn::test
