// `cardsim ctl`: the control interface from the command line.
#pragma once

namespace sim {

// argv holds what follows "ctl".
int ctl_main(int argc, char** argv);

} // namespace sim
