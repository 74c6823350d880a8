#include "server/serve.hpp"
namespace kiv::server { int Serve() { return 1; } }
