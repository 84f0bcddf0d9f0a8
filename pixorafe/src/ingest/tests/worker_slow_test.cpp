// A store that meets a locked database (the real 5 s busy time-out) leaves the item pending; the
// next pass stores it.

#include "worker_support.hpp"

namespace {

using namespace detect_test;
using Strings = std::vector<std::string>;

TEST(DetectWorkerSlow, LockedStoreLeavesTheItemPendingForTheNextPass) {
    Worker w;
    w.install_all();
    w.db.add({.id = "a", .taken_at = 1});
    w.script = [](FakeBackend& b) { b.objects = {{"cat", 0.75f}}; };
    // A second connection holds the write lock from the moment the item's image is loaded.
    auto other = w.db.open();
    bool locked = false;
    w.on_load = [&](std::string_view) {
        if (!locked) {
            locked = true;
            ASSERT_TRUE(other->conn().exec("BEGIN IMMEDIATE"));
        }
    };
    w.start();
    EXPECT_EQ(w.next_n(2), (Strings{"scanning photos \u2014 1/1", "detection up to date"}));
    EXPECT_EQ(w.db.count("SELECT COUNT(*) FROM detect_state"), 0);  // not recorded "failed"
    ASSERT_TRUE(other->conn().exec("ROLLBACK"));
    w.control->send({});
    EXPECT_EQ(w.next_n(3), (Strings{"scanning photos \u2014 1/1", "detection up to date \u2014 1 items scanned", "DONE"}));
    w.stop();
    EXPECT_EQ(w.db.column("SELECT status FROM detect_state"), (Strings{"done"}));
    EXPECT_EQ(w.db.column("SELECT label || ' ' || score FROM item_labels"), (Strings{"cat 0.75"}));
}

}  // namespace
