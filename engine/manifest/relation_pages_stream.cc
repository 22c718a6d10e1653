// Streaming and filtered forms of the proven page listing (stubs until filled in).

#include "manifest/relation_pages.h"
#include "workstore/work_store.h"

namespace zediz::internal {

bool stream_filenode_pages(WorkStore&, const FilenodePageVisitor&) { return false; }
bool stream_verified_filenode_pages(WorkStore&, const FilenodePageVisitor&) { return false; }
std::vector<FilenodePageRecord> list_relation_fork_pages(WorkStore&, std::uint32_t, std::uint32_t,
                                                         std::uint32_t, std::int32_t, bool,
                                                         bool& ok) {
    ok = false;
    return {};
}
bool FilenodePageRecord::read_page(std::vector<std::uint8_t>& bytes, std::string*) const {
    bytes.clear();
    return false;
}

}  // namespace zediz::internal
