// vorn-client: the tunnelling client for online games.
#include "base/output.hpp"
#include "client/startup/startup.hpp"
#include "platform/openssl_setup.hpp"
#include "platform/program_arguments.hpp"

int main(int argc, char** argv) {
  using namespace vorn;
  if (!platform::prepare_openssl()) {
    base::err_line("Error: OpenSSL could not start");
    return 1;
  }
  platform::ProgramArguments args(argc, argv);
  client::client_main(args.argc(), args.argv());
}
