#pragma once

// The start document as the app assembles it for a multi-link zone, and small
// editors that make single-key variants of it.

#include <rapidjson/document.h>
#include <rapidjson/pointer.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <stdexcept>
#include <string>

namespace zvproxy::testing {

// custom_profile from the acceleration detail, server from the node, then the
// final assembly's gameinfo, client (every key in the app's order),
// multiAreaLinks and multiLink. Addresses are documentation ranges; nothing
// here is ever contacted.
inline const char* const kStartDocument = R"json({
  "custom_profile": {
    "zvproxy_game_config": {"confuse": 7, "mtu": 1400},
    "zvproxy_config": {"game_area": "hk-split"}
  },
  "server": {"address": "203.0.113.10", "port": 9999},
  "gameinfo": {"game_id": 1024},
  "client": {
    "username": "player01",
    "password": "Pw-5ecret!",
    "sn": "5A1C9E62-0B4D-4C3E-9F21-7D6E8A0B1C2D",
    "eventId": 417,
    "mode": 8,
    "client_type": 60,
    "product_line": {"type": "trimbly-mac", "version": "1.4.2"},
    "serverid": 3301,
    "select_zone_flag": "hk-1",
    "protocol": "UDP",
    "networkReachablePort": 0,
    "vpn_mode": "TUN"
  },
  "multiAreaLinks": [
    {"multiLink": [
       {"server": "198.51.100.40", "port": 2080, "delay": 61,
        "path": [{"ip": "198.51.100.40", "tcp_port": [2080], "udp_port": [7100], "proc": "tcp"}]},
       {"server": "198.51.100.41", "port": 2080, "delay": 48,
        "path": [{"ip": "198.51.100.41", "tcp_port": [2080, 3080], "udp_port": [7101], "proc": "tcp"},
                 {"ip": "198.51.100.90", "tcp_port": [8888], "udp_port": [], "proc": "tcp"}]}
     ],
     "area": "jp"}
  ],
  "multiLink": [
    {"server": "203.0.113.10", "port": 7025, "delay": 42,
     "path": [{"ip": "203.0.113.10", "tcp_port": [7025, 9999], "udp_port": [7001, 7002], "proc": "tcp"},
              {"ip": "192.0.2.77", "tcp_port": [2080], "udp_port": [7003], "proc": "tcp"}]},
    {"server": "203.0.113.20", "port": 2080, "delay": 35,
     "path": [{"ip": "203.0.113.20", "tcp_port": [2080, 2099], "udp_port": [7004], "proc": "tcp"}]}
  ]
})json";

inline rapidjson::Document parseOrThrow(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError()) {
        throw std::runtime_error("test document does not parse: " + text);
    }
    return doc;
}

inline std::string write(const rapidjson::Value& v) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    v.Accept(w);
    return std::string(buf.GetString(), buf.GetSize());
}

// `text` with the value at the JSON pointer `pointer` set to the JSON `value`
// (members created as needed).
inline std::string withValue(const std::string& text, const char* pointer, const std::string& value) {
    rapidjson::Document doc = parseOrThrow(text);
    rapidjson::Document v(&doc.GetAllocator());
    v.Parse(value.c_str(), value.size());
    if (v.HasParseError()) {
        throw std::runtime_error("test value does not parse: " + value);
    }
    rapidjson::Pointer(pointer).Set(doc, v);
    return write(doc);
}

// `text` without the value at `pointer`.
inline std::string without(const std::string& text, const char* pointer) {
    rapidjson::Document doc = parseOrThrow(text);
    if (!rapidjson::Pointer(pointer).Erase(doc)) {
        throw std::runtime_error(std::string("no such key in test document: ") + pointer);
    }
    return write(doc);
}

}  // namespace zvproxy::testing
