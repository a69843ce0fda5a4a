// vorn-server: the reference tunnel server. The wire protocol it serves is
// added together with the client's transport; until then it only says so.
#include "base/output.hpp"

int main() {
  vorn::base::err_line("vorn-server: the tunnel protocol is not built into this version yet");
  return 1;
}
