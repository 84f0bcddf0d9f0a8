#pragma once
// What worker threads post to the App on its channel. A failed send (the App is gone) is ignored
// by every sender.

#include <string>
#include <utility>
#include <variant>

#include "common/channel.hpp"

namespace pixorafe::app {

struct WorkerEvent {
    // Replaces the client's detection status line.
    struct DetectStatus {
        std::string text;
        friend bool operator==(const DetectStatus&, const DetectStatus&) = default;
    };
    // A detection pass stored results: the App reloads its view state.
    struct DetectDone {
        friend bool operator==(const DetectDone&, const DetectDone&) = default;
    };
    std::variant<DetectStatus, DetectDone> value;

    WorkerEvent(DetectStatus e) : value(std::move(e)) {}
    WorkerEvent(DetectDone e) : value(e) {}
    friend bool operator==(const WorkerEvent&, const WorkerEvent&) = default;
};

using WorkerSender = common::ChannelPtr<WorkerEvent>;

}  // namespace pixorafe::app
