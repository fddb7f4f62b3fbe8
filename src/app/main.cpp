#include "app/inicializacao.hpp"

int main() { return orvalis::app::Executar(); }
