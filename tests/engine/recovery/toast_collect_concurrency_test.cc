// The chunk index kept in a TOAST resolution's slot, asked for by several threads at once (one
// fetcher serves the threads of a table): it is built once, and every thread gets every value
// byte-equal to the server's.

#include "recovery/toast_collect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/recovery/leased_toast_fixture.h"
#include "pgformat/toast_context.h"
#include "pgformat/toast_external.h"

namespace zediz::internal {
namespace {

TEST(ToastIndexSlotConcurrency, ThreadsSharingASlotBuildItOnceAndAllGetTheServersValues) {
    LeasedToast t("heap_types", "toasted", 2, "toasted_text.tsv");
    ASSERT_GE(t.table.pointers.size(), 2u);
    const ParentTupleLineage lineage = t.lineage();
    const auto n = static_cast<std::uint32_t>(t.pages.size());
    ToastIndexSlot slot;
    const std::uint64_t before = toast_relation_index_builds();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (const auto& [key, pointer] : t.table.pointers) {
                const ToastChunkResult chunks = collect_toast_chunks_from_pages(
                    t.pages, lineage, n, pointer.va_valueid, pointer.va_extinfo & 0x3FFFFFFF,
                    &slot);
                ToastRecoveryContext context;
                ScopedToastContext scope(&context);
                const std::vector<std::uint8_t> value =
                    chunks.ok ? expand_external_value(pointer, chunks.bytes)
                              : std::vector<std::uint8_t>{};
                if (!chunks.ok || std::string(value.begin(), value.end()) != t.table.expected.at(key))
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(toast_relation_index_builds(), before + 1);
}

}  // namespace
}  // namespace zediz::internal
