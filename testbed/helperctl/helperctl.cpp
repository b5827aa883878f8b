// A command-line client of the helper daemon, on the same client library the
// app uses.
#include <signal.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/notify/messageChannel.h"
#include "platform/xpc/helperClient.h"

namespace {

// The watch command asks the helper for a message only when the arriving identifier equals one of
// these names. Any other identifier the watcher reports is dropped without a request.
const char* kIdentifiers[] = {"kAccStatusChangeMessageNotification", "kAccLogMessageNotification",
                              "kAccConfigParamsNotification", "kAccPingResultNotification",
                              "kAccUploadDataNotification"};

void usage() {
    fprintf(
        stderr,
        "usage: helperctl [--socket PATH] [--messages DIR] [--settings FILE] [--timeout SECONDS] COMMAND\n"
        "  version | gateway | start START.json DIVERT.json | stop | message IDENTIFIER | watch\n");
}

// Reads the whole file in one go. When the file cannot be opened, text keeps its old content and
// the result is false; an empty file counts as read and gives an empty string.
bool readFile(const std::string& path, std::string* text) {
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    *text = buffer.str();
    return true;
}

// Written by the signal handler and polled by the watch loop. The handler does nothing but set it,
// since very little else is allowed inside a signal handler.
std::atomic<bool> g_stop{false};
void onSignal(int) {
    g_stop = true;
}

}  // namespace

int main(int argc, char** argv) {
    zvproxy::xpc::HelperClient::Options options;
    std::string messages = "/run/group.com.vorel.Pondrake/kProxyConfigHelperMessage";
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // An option in last place has no value and falls through to args, where it makes the
        // argument count wrong: "version --timeout" has two entries, matches no command and ends
        // in the usage text.
        if ((arg == "--socket" || arg == "--messages" || arg == "--settings" || arg == "--timeout") &&
            i + 1 < argc) {
            std::string value = argv[++i];
            if (arg == "--socket") {
                options.socketPath = value;
            } else if (arg == "--messages") {
                messages = value;
            } else if (arg == "--timeout") {
                // Fractions of a second survive the conversion: "1.5" becomes 1500 ms.
                options.timeout = std::chrono::milliseconds(static_cast<long>(atof(value.c_str()) * 1000));
            } else {
                std::string text;
                rapidjson::Document doc;
                if (!readFile(value, &text) || doc.Parse(text.c_str()).HasParseError() || !doc.IsObject()) {
                    fprintf(stderr, "helperctl: cannot read settings %s\n", value.c_str());
                    return 2;
                }
                // Arguments apply from left to right, so a --socket after --settings wins over the
                // file and one before it is overridden. A missing or non-string member leaves the
                // current value alone.
                if (doc.HasMember("socket_path") && doc["socket_path"].IsString()) {
                    options.socketPath = doc["socket_path"].GetString();
                }
                if (doc.HasMember("message_dir") && doc["message_dir"].IsString()) {
                    messages = doc["message_dir"].GetString();
                }
            }
        } else {
            args.push_back(arg);
        }
    }
    if (args.empty()) {
        usage();
        return 2;
    }
    const std::string& command = args[0];
    zvproxy::xpc::HelperClient client(options);
    std::string error;
    // The connection is made before the command is matched, so even a mistyped command needs a
    // running helper. Exit code 1 stands for trouble with the helper or the watcher, 2 for bad
    // arguments or unreadable files.
    if (!client.connect(&error)) {
        fprintf(stderr, "helperctl: %s\n", error.c_str());
        return 1;
    }
    // Turns a reply into output and an exit code. An empty optional means the request failed, and
    // the reason is then taken from the client.
    auto print = [&](const std::optional<std::string>& value) {
        if (!value) {
            fprintf(stderr, "helperctl: %s\n", client.lastError().c_str());
            return 1;
        }
        printf("%s\n", value->c_str());
        return 0;
    };
    if (command == "version" && args.size() == 1) {
        return print(client.getVersion());
    }
    if (command == "gateway" && args.size() == 1) {
        return print(client.getVpnGw4Address());
    }
    if (command == "stop" && args.size() == 1) {
        return print(client.disconnect());
    }
    if (command == "message" && args.size() == 2) {
        return print(client.getMessage(args[1]));
    }
    if (command == "start" && args.size() == 3) {
        std::string start;
        std::string divert;
        if (!readFile(args[1], &start) || !readFile(args[2], &divert)) {
            fprintf(stderr, "helperctl: cannot read %s or %s\n", args[1].c_str(), args[2].c_str());
            return 2;
        }
        return print(client.startConfig(start, divert));
    }
    if (command == "watch" && args.size() == 1) {
        // Installed for watch alone; the other commands keep the default action, so Ctrl-C ends
        // them at once.
        signal(SIGINT, onSignal);
        signal(SIGTERM, onSignal);
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::string> arrived;
        // The callback just queues the identifier under the mutex. The requests are made by the
        // loop below, which keeps the client out of the callback.
        zvproxy::MessageWatcher watcher(messages, [&](const std::string& identifier) {
            std::lock_guard<std::mutex> lock(mutex);
            arrived.push_back(identifier);
            cv.notify_all();
        });
        if (!watcher.start(&error)) {
            fprintf(stderr, "helperctl: %s\n", error.c_str());
            return 1;
        }
        fprintf(stderr, "helperctl: watching %s\n", messages.c_str());
        while (!g_stop) {
            std::string identifier;
            {
                std::unique_lock<std::mutex> lock(mutex);
                // The handler cannot notify the condition variable, so the wait is cut into 200 ms
                // slices; that bounds how long a stop signal goes unnoticed while nothing arrives.
                cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return !arrived.empty(); });
                if (arrived.empty()) {
                    continue;
                }
                identifier = arrived.front();
                // The lock ends with this block, before the request to the helper, so a slow
                // answer does not hold up the callback.
                arrived.pop_front();
            }
            bool known = false;
            for (const char* name : kIdentifiers) {
                known = known || identifier == name;
            }
            if (!known) {
                continue;
            }
            auto value = client.getMessage(identifier);
            // A failed request on a live connection skips this message and goes on watching; a
            // lost connection ends the command.
            if (value) {
                printf("%s %s\n", identifier.c_str(), value->c_str());
                // Output to a pipe is buffered in blocks, so without the flush a reader would see
                // messages late.
                fflush(stdout);
            } else if (!client.connected()) {
                fprintf(stderr, "helperctl: %s\n", client.lastError().c_str());
                return 1;
            }
        }
        return 0;
    }
    usage();
    return 2;
}
