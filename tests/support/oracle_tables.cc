/*
 * Loads table descriptions and expected rows from a fixture cluster's oracle TSV files, and
 * decodes the same tuples straight from the data files. load_oracle_tables joins the relation,
 * column, row and ctid files by schema and table name. decode_oracle_table then turns each ctid
 * into a byte span with line_pointers and runs the row decoder on it, with FileToastFetcher
 * supplying external values. copy_line renders a decoded row as escaped, tab-separated text.
 */
#include "support/oracle_tables.h"

#include <cstring>
#include <map>
#include <memory>

#include "pgformat/toast_chunks.h"
#include "pgformat/toast_context.h"
#include "pgformat/toast_external.h"
#include "pgformat/type_label.h"
#include "support/pg16_fixtures.h"

namespace zediz::testing {

using namespace zediz::internal;

namespace {

// Returns the oid as text because it also names the database's subfolder in the oracle; the result
// is empty when no database has that name.
std::string database_oid(const std::string& cluster, const std::string& database) {
    for (const TsvRow& row : read_tsv(pg16_cluster(cluster) / "oracle" / "databases.tsv")) {
        if (row.size() >= 2 && *row[1] == database) return *row[0];
    }
    return {};
}

// Keeps oid and filenode apart because PostgreSQL gives a rewritten table a new filenode under the
// same oid. TOAST pointers refer to the oid, while the data is found through filepath.
struct Relation {
    std::uint32_t oid = 0;
    std::uint32_t filenode = 0;
    std::string filepath;
};

// (schema, name) and oid -> relation, from relations.tsv.
struct Relations {
    std::map<std::pair<std::string, std::string>, Relation> by_name;
    std::map<std::uint32_t, Relation> by_oid;
};

Relations relations_of(const std::string& cluster, const std::string& dboid) {
    Relations out;
    for (const TsvRow& row : read_tsv(pg16_cluster(cluster) / "oracle" / dboid / "relations.tsv")) {
        Relation r{static_cast<std::uint32_t>(std::stoul(*row[0])),
                   static_cast<std::uint32_t>(std::stoul(*row[5])), *row[6]};
        out.by_name[{*row[1], *row[2]}] = r;
        out.by_oid[r.oid] = r;
    }
    return out;
}

// Lines of a sectioned oracle file, by (schema, table).
std::map<std::pair<std::string, std::string>, std::vector<std::string>> sections(
    const std::filesystem::path& path) {
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> out;
    const std::string text = read_binary(path);
    // Points into the map while more keys are added, which is sound because std::map insertions do
    // not move existing elements. Lines before the first header find it null and are dropped.
    std::vector<std::string>* current = nullptr;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // Accepts a last line that has no newline; `at` then moves past the end and stops the
        // loop.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.rfind("table\t", 0) == 0) {
            // The prefix is six characters long, so for "table\tpublic\torders" the next tab is at
            // 12 and the key is (public, orders).
            const std::size_t tab = line.find('\t', 6);
            // operator[] creates the entry at the header itself, so a table with no lines is still
            // listed. load_oracle_tables relies on this to find tables without columns.
            current = &out[{line.substr(6, tab - 6), line.substr(tab + 1)}];
            continue;
        }
        if (current != nullptr) current->push_back(line);
    }
    return out;
}

// A span counted from the start of the file, not of the page.
struct LinePointer {
    std::size_t offset = 0;
    std::size_t length = 0;
};

// (block,item) -> span of every LP_NORMAL item of the file.
std::map<std::string, LinePointer> line_pointers(const std::string& cluster,
                                                 const std::string& dboid,
                                                 const std::string& filepath) {
    std::map<std::string, LinePointer> out;
    for (const TsvRow& item :
         read_tsv(pg16_cluster(cluster) / "oracle" / dboid / "heap_items.tsv")) {
        // Only state 1, a normal item, has tuple bytes to read; other items and those with a null
        // state are left out.
        if (*item[0] != filepath || !item[4] || *item[4] != "1") continue;
        // The key has the text form of a ctid, so ctids from the oracle look up directly. Block 2
        // with page offset 8000 starts at 2 * 8192 + 8000 = 24384.
        out["(" + *item[1] + "," + *item[2] + ")"] =
            LinePointer{std::stoul(*item[1]) * 8192 + std::stoul(*item[3]), std::stoul(*item[5])};
    }
    return out;
}

// External values read from the TOAST relation's file, chunks taken by value id regardless of
// visibility (a fixture's value ids are never reused).
class FileToastFetcher : public ExternalToastFetcher {
  public:
    // Holds `relations` by reference, so the caller's object must outlive the fetcher.
    FileToastFetcher(std::string cluster, std::string dboid, const Relations& relations)
        : cluster_(std::move(cluster)), dboid_(std::move(dboid)), relations_(relations) {}

    // Looks the value up by TOAST relation and value id, joins its chunks, and expands the result.
    // A missing value or a bad set of chunks is reported through fail_toast_recovery, and the
    // empty vector returned with it is not a value.
    std::vector<std::uint8_t> fetch(const ExternalToastPointer& pointer,
                                    const ToastRecoveryContext&) override {
        const auto& chunks = chunks_of(pointer.va_toastrelid);
        const auto it = chunks.find(pointer.va_valueid);
        if (it == chunks.end()) {
            fail_toast_recovery("fixture TOAST value not found");
            return {};
        }
        // The low 30 bits of va_extinfo hold the stored size of the value, and the top two the
        // compression method, so the mask leaves the size alone.
        const ToastChunkResult value =
            assemble_toast_chunks(it->second, pointer.va_extinfo & 0x3FFFFFFF, false);
        if (!value.ok) {
            fail_toast_recovery(value.reason);
            return {};
        }
        return expand_external_value(pointer, value.bytes);
    }

  private:
    using Chunks = std::map<std::uint32_t, std::map<std::int32_t, std::vector<std::uint8_t>>>;

    const Chunks& chunks_of(std::uint32_t toast_oid) {
        // Each TOAST relation is scanned once. The entry is made before the lookup, so an unknown
        // relation keeps an empty map and later fetches from it fail without another search.
        auto [it, inserted] = cache_.try_emplace(toast_oid);
        if (!inserted) return it->second;
        const auto rel = relations_.by_oid.find(toast_oid);
        if (rel == relations_.by_oid.end()) return it->second;
        const std::string file = read_binary(pg16_data(cluster_) / rel->second.filepath);
        for (const auto& [ctid, lp] : line_pointers(cluster_, dboid_, rel->second.filepath)) {
            // An item that would end past the file is skipped, which keeps the parser inside the
            // buffer.
            if (lp.offset + lp.length > file.size()) continue;
            const ToastChunkTuple chunk = parse_toast_chunk_tuple(
                reinterpret_cast<const std::uint8_t*>(file.data()) + lp.offset,
                static_cast<std::uint32_t>(lp.length));
            if (!chunk.ok) continue;
            // The inner map orders chunks by sequence number whatever their place in the file. If
            // two tuples carry the same id and sequence, the later visited replaces the earlier;
            // items are visited in text order of their ctid, so "(10,1)" comes before "(2,1)".
            it->second[chunk.chunk_id][chunk.chunk_seq].assign(chunk.data,
                                                               chunk.data + chunk.data_length);
        }
        return it->second;
    }

    std::string cluster_;
    std::string dboid_;
    const Relations& relations_;
    std::map<std::uint32_t, Chunks> cache_;
};

}  // namespace

// Builds one table for each key found in the columns file, then adds those that appear only in the
// rows file.
std::vector<OracleTable> load_oracle_tables(const std::string& cluster, const std::string& database,
                                            const std::string& tag) {
    const auto oracle = pg16_cluster(cluster) / "oracle";
    const std::string dboid = database_oid(cluster, database);
    const Relations relations = relations_of(cluster, dboid);
    auto rows = sections(oracle / (tag + "_rows.tsv"));
    auto ctids = sections(oracle / (tag + "_ctids.tsv"));
    std::map<std::pair<std::string, std::string>, OracleTable> tables;
    for (const TsvRow& row : read_tsv(oracle / (tag + "_columns.tsv"))) {
        const std::pair<std::string, std::string> key{*row[0], *row[1]};
        OracleTable& t = tables[key];
        TableDescriptor& d = t.descriptor;
        // An empty name marks the table's first column line, so the fields of the table itself are
        // filled once and later lines only add columns.
        if (d.relation_name.empty()) {
            // at() throws when the columns file names a relation that relations.tsv lacks, instead
            // of going on with a zero oid.
            const Relation& rel = relations.by_name.at(key);
            d.schema_name = key.first;
            d.relation_name = key.second;
            d.database_oid = static_cast<std::uint32_t>(std::stoul(dboid));
            d.rel_oid = rel.oid;
            d.relfilenode = rel.filenode;
            d.descriptor_complete = true;
            d.descriptor_verified = true;
            d.schema_metadata_proven = true;
            d.encoding = 6;
            d.encoding_proven = true;
            d.byte_order = "little";
            d.byte_order_proven = true;
            t.filepath = rel.filepath;
            // operator[] gives an empty list for a table without a section. It also adds the key
            // to `rows`, which is harmless because the loop over `rows` skips keys already in
            // `tables`.
            t.copy_lines = rows[key];
            t.ctids = ctids[key];
        }
        ColumnDescriptor c;
        c.attnum = std::stoi(*row[2]);
        c.name = *row[3];
        c.type_oid = static_cast<std::uint32_t>(std::stoul(*row[4]));
        c.attlen = std::stoi(*row[5]);
        c.atttypmod = std::stoi(*row[6]);
        c.attalign = (*row[7])[0];
        c.attisdropped = *row[8] == "t";
        c.atthasmissing = *row[9] == "t";
        c.missing_value_proven = c.atthasmissing;
        c.metadata_verified = true;
        c.type = c.attisdropped ? "dropped" : type_label_for_oid(c.type_oid, c.attlen, c.atttypmod);
        // A dropped column keeps its descriptor, as it still has a place in stored tuples, but
        // gets no format type. Columns a, dropped b and c give three descriptors and two format
        // types, so the two lists cannot share an index.
        if (!c.attisdropped) t.format_types.push_back(*row[10]);
        d.columns.push_back(c);
        // Updated after each column, so the final count includes dropped ones.
        d.expected_natts = static_cast<std::int32_t>(d.columns.size());
    }
    // Tables without columns have no pg_attribute row of their own.
    for (const auto& [key, lines] : rows) {
        if (tables.count(key)) continue;
        OracleTable& t = tables[key];
        const Relation& rel = relations.by_name.at(key);
        TableDescriptor& d = t.descriptor;
        d.schema_name = key.first;
        d.relation_name = key.second;
        d.database_oid = static_cast<std::uint32_t>(std::stoul(dboid));
        d.rel_oid = rel.oid;
        d.relfilenode = rel.filenode;
        d.descriptor_complete = true;
        d.schema_metadata_proven = true;
        t.filepath = rel.filepath;
        t.copy_lines = lines;
        t.ctids = ctids[key];
    }
    std::vector<OracleTable> out;
    // The map yields the tables sorted by schema, then name, whatever the order of the input
    // files.
    for (auto& [key, t] : tables) out.push_back(std::move(t));
    return out;
}

// Returns one result for each ctid of the table, in the same order, failures included, so results
// can be matched to table.ctids by index.
std::vector<DecodedTuple> decode_oracle_table(const std::string& cluster,
                                              const std::string& database,
                                              const OracleTable& table) {
    const std::string dboid = database_oid(cluster, database);
    const Relations relations = relations_of(cluster, dboid);
    FileToastFetcher fetcher(cluster, dboid, relations);
    const std::string file = read_binary(pg16_data(cluster) / table.filepath);
    const auto pointers = line_pointers(cluster, dboid, table.filepath);
    std::vector<DecodedTuple> out;
    ToastRecoveryContext context;
    context.fetcher = &fetcher;
    for (const std::string& ctid : table.ctids) {
        DecodedTuple t;
        t.ctid = ctid;
        const auto lp = pointers.find(ctid);
        // A ctid with no normal item, or whose span runs past the file, is marked malformed here
        // and never reaches the decoder.
        if (lp == pointers.end() || lp->second.offset + lp->second.length > file.size()) {
            t.result.failure = RowDecodeFailure::malformed;
            out.push_back(std::move(t));
            continue;
        }
        // Installs the fetcher's context for this row; the TOAST failure flag and message are read
        // below while the scope is still open.
        ScopedToastContext scope(&context);
        t.result = decode_heap_tuple_row(
            reinterpret_cast<const std::uint8_t*>(file.data()) + lp->second.offset,
            lp->second.length, table.descriptor);
        t.toast_failed = toast_failed();
        t.toast_message = toast_failure_message();
        out.push_back(std::move(t));
    }
    return out;
}

// Writes a null as \N. A backslash inside a value is doubled, so a value whose text is \N comes
// out as \\N and cannot be taken for a null; escaped tabs and newlines keep each row on one line
// with its columns apart.
std::string copy_line(const RecoveredRow& row) {
    std::string out;
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i) out += '\t';
        if (!row[i].value) {
            out += "\\N";
            continue;
        }
        for (char c : *row[i].value) {
            switch (c) {
                case '\\':
                    out += "\\\\";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                default:
                    out += c;
            }
        }
    }
    return out;
}

}  // namespace zediz::testing
