// vornctl: sends one control request to a running vorn-client. The control
// protocol is added with the client's control endpoint; until then it only says so.
#include "base/output.hpp"

int main() {
  vorn::base::err_line("vornctl: the control protocol is not built into this version yet");
  return 1;
}
