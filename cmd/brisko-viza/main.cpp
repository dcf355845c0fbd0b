// Process entry: everything happens in entry::Main.
#include "cmd/brisko-viza/entry.h"

int main(int argc, char** argv) { return viza::entry::Main(argc, argv); }
