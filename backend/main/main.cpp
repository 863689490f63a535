#include "backend/app.hpp"
#include "webshell/dist.hpp"

int main() { return backend::run_app(webshell::dist_assets()); }
