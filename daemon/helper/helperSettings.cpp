/*
 * Reads the JSON settings file over the values already in the struct. Three tables tie each key to
 * the field it fills, one table per value type, and each is walked the same way: an absent key
 * leaves its field alone, a wrong type ends the load with a reason that names the key. A new
 * setting needs a row in the table of its type.
 */
#include "daemon/helper/helperSettings.h"

#include <rapidjson/document.h>

#include <fstream>
#include <sstream>

namespace zvproxy {

bool HelperSettings::load(const std::string& path, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    rapidjson::Document doc;
    // Parse copies the strings it keeps, so the temporary text may go once this statement ends.
    doc.Parse(text.str().c_str());
    if (doc.HasParseError() || !doc.IsObject()) {
        *error = path + " is not a JSON object";
        return false;
    }
    struct TextKey {
        const char* key;
        std::string* field;
    };
    const TextKey texts[] = {
        {"socket_path", &socketPath},
        {"container_dir", &containerDir},
        {"message_dir", &messageDir},
        {"state_dir", &stateDir},
        {"divert_dir", &divertDir},
        {"log_dir", &logDir},
        {"management_dir", &managementDir},
        {"resolver_path", &resolverPath},
        {"authorised_client", &authorisedClient},
        {"group", &group},
        {"engine", &engine},
    };
    // Keys are taken in table order, and fields filled before a bad key keep their new values when
    // false is returned.
    for (const auto& item : texts) {
        if (!doc.HasMember(item.key)) {
            continue;
        }
        if (!doc[item.key].IsString()) {
            *error = std::string(item.key) + " must be a text";
            return false;
        }
        *item.field = doc[item.key].GetString();
    }
    struct NumberKey {
        const char* key;
        double* field;
    };
    const NumberKey numbers[] = {
        {"launch_check_seconds", &launchCheckSeconds},
        {"run_slice_seconds", &runSliceSeconds},
        {"quit_stop_seconds", &quitStopSeconds},
    };
    for (const auto& item : numbers) {
        if (!doc.HasMember(item.key)) {
            continue;
        }
        // Zero is refused along with negatives: a quit_stop_seconds of 0.5 passes and becomes 500
        // ms in helperMain, while 0 ends the load. A whole number such as 5 counts too and is read
        // as 5.0.
        if (!doc[item.key].IsNumber() || doc[item.key].GetDouble() <= 0) {
            *error = std::string(item.key) + " must be a positive number";
            return false;
        }
        *item.field = doc[item.key].GetDouble();
    }
    struct FlagKey {
        const char* key;
        bool* field;
    };
    const FlagKey flags[] = {
        {"log_stderr", &logToStderr},
        {"flush_dns_cache", &flushDnsCache},
    };
    for (const auto& item : flags) {
        if (!doc.HasMember(item.key)) {
            continue;
        }
        if (!doc[item.key].IsBool()) {
            *error = std::string(item.key) + " must be true or false";
            return false;
        }
        *item.field = doc[item.key].GetBool();
    }
    return true;
}

}  // namespace zvproxy
