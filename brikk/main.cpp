#include "brikk.hpp"

int main(int argc, char* argv[]) {
    return brikk::exit_code(brikk::run_brikk(brikk::command_arguments(argc, argv)));
}
