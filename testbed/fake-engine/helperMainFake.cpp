// The helper daemon with the engine stand-in on offer: settings that name the
// engine "fake" get an engine that reports its states and touches nothing.
#include "daemon/helper/helperMain.h"
#include "testbed/fake-engine/fakeEngineClient.h"

int main(int argc, char** argv) {
    return zvproxy::helperMain(argc, argv, {{"fake", zvproxy::FakeEngineClient::factory()}});
}
