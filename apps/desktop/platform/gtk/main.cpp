// Vantrel Desktop: the menu-bar collector. Everything starts from the shell's run.
#include "interim_core.hpp"

int main(int argc, char** argv) { return vantrel_desktop::gtk::interim::run(argc, argv); }
