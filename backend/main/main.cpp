#include "backend/app.hpp"

int main() { return backend::run_app(); }
