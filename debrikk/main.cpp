#include "debrikk.hpp"

int main(int argc, char* argv[]) {
    return brikk::exit_code(brikk::run_debrikk(brikk::command_arguments(argc, argv)));
}
