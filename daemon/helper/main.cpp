/*
 * Runs helperMain with no extra engines and returns its exit status.
 */
#include "daemon/helper/helperMain.h"

int main(int argc, char** argv) {
    return zvproxy::helperMain(argc, argv);
}
