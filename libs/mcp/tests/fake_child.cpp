// A scripted MCP server for the transport tests. Each argument is one step:
//   read            read one line from standard input; its "id" becomes {id}
//   check:TEXT      read one line; exit 4 unless it is TEXT
//   method:NAME     read one line; exit 4 unless its "method" is NAME
//   reply:JSON      answer the last id read with JSON as the result
//   params:JSON     read one line; exit 4 unless its "params" written compactly is JSON
//   answer          read a request and answer it with the result {}
//   say:TEXT        write TEXT as it stands ({id} replaced by the last id read)
//   hex:HEX         write raw bytes
//   big:N           write a line of N bytes ("x"), then "\n"
//   asks:N:B        write N requests of its own, each with an id of B bytes ("x")
//   tells:N:B       write N notifications, each with params holding B bytes ("x")
//   stray:N:B       write N answers to no request, each with an id of B bytes ("x")
//   pages:N:B       N times: read a request, answer with a tool list page whose one tool
//                   has a description of B bytes ("x") and a next cursor
//   stderr:N        write N bytes to standard error
//   env:NAME        read a request and answer {"value": $NAME or null}
//   cwd             read a request and answer {"cwd": the working directory}
//   sleep:MS        sleep
//   exit:N          exit at once with that code
// After the last step it reads standard input to its end and exits 0.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace {

std::string last_id;

bool read_line(std::string& line) {
    if (!std::getline(std::cin, line)) return false;
    auto v = json::parse(line);
    if (v) {
        if (const json::Value* id = v->find("id"); id && id->as_string()) last_id = *id->as_string();
    }
    return true;
}

void put(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

void answer(const json::Value& result) {
    json::Object o;
    o.set("id", json::Value(last_id));
    o.set("jsonrpc", json::Value("2.0"));
    o.set("result", result);
    put(json::to_json(json::Value(std::move(o))) + "\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        const auto colon = step.find(':');
        const std::string verb = step.substr(0, colon);
        const std::string arg = colon == std::string::npos ? std::string() : step.substr(colon + 1);
        if (verb == "read") {
            if (!read_line(line)) return 3;
        } else if (verb == "check") {
            if (!std::getline(std::cin, line) || line != arg) return 4;
        } else if (verb == "method") {
            if (!read_line(line)) return 3;
            auto v = json::parse(line);
            const json::Value* m = v ? v->find("method") : nullptr;
            if (!m || !m->as_string() || *m->as_string() != arg) {
                std::fprintf(stderr, "expected %s, got %s\n", arg.c_str(), line.c_str());
                return 4;
            }
        } else if (verb == "params") {
            if (!read_line(line)) return 3;
            auto v = json::parse(line, json::ObjectKeys::SortedLastWins);
            const json::Value* p = v ? v->find("params") : nullptr;
            if (!p || json::to_json(*p) != arg) {
                std::fprintf(stderr, "expected params %s, got %s\n", arg.c_str(), line.c_str());
                return 4;
            }
        } else if (verb == "reply") {
            put("{\"jsonrpc\":\"2.0\",\"id\":\"" + last_id + "\",\"result\":" + arg + "}\n");
        } else if (verb == "answer") {
            if (!read_line(line)) return 3;
            answer(json::Value(json::Object{}));
        } else if (verb == "say") {
            std::string text = arg;
            for (std::size_t p; (p = text.find("{id}")) != std::string::npos;) text.replace(p, 4, last_id);
            put(text);
        } else if (verb == "hex") {
            std::string bytes;
            for (std::size_t k = 0; k + 1 < arg.size(); k += 2) bytes.push_back(static_cast<char>(std::stoi(arg.substr(k, 2), nullptr, 16)));
            put(bytes);
        } else if (verb == "big") {
            put(std::string(std::stoul(arg), 'x') + "\n");
        } else if (verb == "asks" || verb == "tells" || verb == "stray") {
            const auto sep = arg.find(':');
            const std::string xs(std::stoul(arg.substr(sep + 1)), 'x');
            const std::string line = verb == "asks"    ? R"({"jsonrpc":"2.0","id":")" + xs + R"(","method":"m"})" + "\n"
                                     : verb == "tells" ? R"({"jsonrpc":"2.0","method":"m","params":[")" + xs + R"("]})" + "\n"
                                                       : R"({"jsonrpc":"2.0","id":")" + xs + R"(","result":{}})" + "\n";
            for (unsigned long k = std::stoul(arg.substr(0, sep)); k > 0; --k) put(line);
        } else if (verb == "pages") {
            const auto sep = arg.find(':');
            const std::string xs(std::stoul(arg.substr(sep + 1)), 'x');
            const unsigned long n = std::stoul(arg.substr(0, sep));
            for (unsigned long k = 0; k < n; ++k) {
                if (!read_line(line)) return 3;
                put(R"({"jsonrpc":"2.0","id":")" + last_id + R"(","result":{"tools":[{"name":"t","description":")" + xs +
                    R"(","inputSchema":{}}],"nextCursor":"c)" + std::to_string(k) + "\"}}\n");
            }
        } else if (verb == "stderr") {
            const std::string junk(std::stoul(arg), 'e');
            std::fwrite(junk.data(), 1, junk.size(), stderr);
            std::fflush(stderr);
        } else if (verb == "env" || verb == "cwd") {
            if (!read_line(line)) return 3;
            json::Object r;
            if (verb == "env") {
                const char* v = std::getenv(arg.c_str());
                r.set("value", v ? json::Value(v) : json::Value());
            } else {
                r.set("cwd", json::Value(std::filesystem::current_path().string()));
            }
            answer(json::Value(std::move(r)));
        } else if (verb == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
        } else if (verb == "exit") {
            std::_Exit(std::stoi(arg));
        } else {
            std::fprintf(stderr, "unknown step %s\n", step.c_str());
            return 2;
        }
    }
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
