// vesk-mesh-control: the control server and relay of the mesh network, and
// the short commands that manage its state.
#include "control/commands/commands.h"

int main(int argc, char** argv) {
  return control::controlMain(argc, argv);
}
