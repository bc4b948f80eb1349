// ZELNextUninstaller: runs the uninstall script installed beside it.
#include "mac/uninstaller/launcher.h"

int main(int argc, char** argv) { return mac::uninstaller::Run(argc, argv); }
