// vdiskmount: mounts a vdisk image with FUSE, so that every program on the
// machine can use its files (command.cc, vdisk_fs.cc).
#include "command.h"

int main(int argc, char** argv) { return vdisk::mount::run_command(argc, argv, nullptr); }
