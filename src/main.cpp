#include "lib/startup.hpp"

int main() { qb::run(); }
