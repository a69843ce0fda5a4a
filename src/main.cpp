// vorn-client: the tunnelling client for online games.
#include "client/startup/startup.hpp"

int main(int argc, char** argv) { vorn::client::client_main(argc, argv); }
