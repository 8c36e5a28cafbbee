// Vantrel Desktop: the tray collector. Everything starts from the shell's run.
#include "app.hpp"

int main(int argc, char** argv) { vantrel_desktop::gtk::app::run(argc, argv); }
