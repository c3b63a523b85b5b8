// Calls commands through the real command table and waits for their answers.
#pragma once

#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/dispatcher.h"
#include "support/test_support.h"

namespace hollin::test {

// The order of members matters: state and app take paths in dir, and d takes both, so each is
// built after what it needs and destroyed before it.
struct Bridge {
  TempDir dir;
  std::shared_ptr<ShipState> state = std::make_shared<ShipState>(dir.sub("data"));
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>(state, dir.sub("res"));
  bridge::Dispatcher d{app, state};

  bridge::Answer call(const std::string& name, nlohmann::json payload) {
    std::promise<bridge::Answer> p;
    auto f = p.get_future();
    EXPECT_TRUE(d.handle({name, std::move(payload), false}, [&](bridge::Answer a) { p.set_value(std::move(a)); }))
        << name;
    // Blocks until the callback sets the promise, whichever thread it runs on.
    return f.get();
  }
};

}  // namespace hollin::test
