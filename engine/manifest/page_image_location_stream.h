#pragma once
// The streaming form of WorkStore::list_page_image_locations: the same query and order, one
// location at a time, for callers whose memory must follow the work and not the number of
// pages (the catalog rebuild's start line and its global/ folders).

#include <functional>

#include "manifest/relation_pages.h"

namespace zediz::internal {

class WorkStore;

// Returning false stops the listing.
using PageImageLocationVisitor = std::function<bool(const PageImageLocation&)>;

// True when every location was visited and the statement finished normally; false when the
// store is closed, the statement fails or the visitor stopped it (some locations may have
// been visited then).
bool stream_page_image_locations(WorkStore& store, const PageImageLocationVisitor& visit);

}  // namespace zediz::internal
