#pragma once
// The fetcher of external TOAST values that the row recovery installs in a
// ToastRecoveryContext: it resolves the parent's TOAST relation through the work store's
// rebuilt catalog and proven pages and gathers the value's chunks through their leases.
//
// Thread-safety: one fetcher may serve several threads' contexts at once; the store guards its
// own statements and leases, and what is kept between values is shared under a mutex.

#include <cstdint>
#include <vector>

#include "catalog/table_descriptor.h"
#include "pgformat/toast_context.h"
#include "pgformat/varlena.h"

namespace zediz::internal {

class WorkStore;

class StoreToastFetcher final : public ExternalToastFetcher {
  public:
    // The store is not owned and must outlive the fetcher.
    explicit StoreToastFetcher(WorkStore& store) : store_(store) {}

    // The value's bytes (without header), or empty after fail_toast_recovery with a fixed text.
    std::vector<std::uint8_t> fetch(const ExternalToastPointer& pointer,
                                    const ToastRecoveryContext& context) override;

  private:
    WorkStore& store_;
};

// The per-table part of every tuple's context on either road: the table's identity, lineage
// and proof from its descriptor, reading external values through `fetcher`. The caller sets its
// road's proof flag; lineage and header are set per tuple.
ToastRecoveryContext toast_context_for_table(const TableDescriptor& table,
                                             ExternalToastFetcher& fetcher);

}  // namespace zediz::internal
