// SQL of the rescue-generation audit. A row that refers to a missing row counts as a
// violation of the rule that reads through it.

#include "workstore/s2b_audit_rules.h"

namespace zediz::internal {

// Builds the audit's SQL at compile time: the macros paste shared joins and conditions into string
// literals, and two constant arrays hold the finished statements. Each statement takes the
// generation name as ?1 and yields one integer, which is a number of violations in the rule table
// and a total in the counter table. The rules follow the rows from page source through assignment,
// relation set and block variant to branch and branch page, with packs and contents beside them.
// They complement each other: a row that an inner join drops from one rule has to be caught by
// another, so removing a rule can blind its neighbours.
#define SAME_KEYS(x, y)                                                                                    \
    x ".system_hi=" y ".system_hi AND " x ".system_lo=" y ".system_lo AND " x ".timeline=" y ".timeline AND " x \
    ".spc=" y ".spc AND " x ".db=" y ".db AND " x ".rel=" y ".rel AND " x ".fork=" y ".fork"
// Counts the variants that share the outer row's relation set and block. The outer variant counts
// itself, so the result is at least 1 for an existing row: =1 means the block has a single
// content, >1 means its contents conflict. With contents X and Y recorded for block 7, both
// variants see 2. The subquery uses the alias v2, so the argument must be a different one.
#define VARIANTS_IN_BLOCK(v)                                                                        \
    "(SELECT COUNT(*) FROM scan_s2b_v2_block_variant v2 WHERE v2.relation_set_id=" v ".relation_set_id " \
    "AND v2.absolute_block=" v ".absolute_block)"
// True when no linked assignment of the variant has a kind other than 'sole'. A variant without
// assignments passes too, since NOT EXISTS holds on an empty set;
// s2b_v2_variant_assignment_missing counts that case. A link whose assignment row is gone falls
// out of the inner join and is left to s2b_v2_variant_assignment_cross_reference. The aliases va
// and a are taken inside the subquery.
#define ALL_SOLE(v)                                                                                  \
    "NOT EXISTS(SELECT 1 FROM scan_s2b_v2_variant_assignment va JOIN scan_s2b_v2_page_assignment a ON " \
    "a.id=va.assignment_id WHERE va.variant_id=" v ".id AND a.assignment_kind<>'sole')"
// A FROM body that callers extend with WHERE or GROUP BY, using the aliases v and r. Variants are
// tied to a generation through their relation set, so the join is what keeps other generations out
// of the count. Since ?1 is a numbered parameter, a statement may repeat it and still need one
// value.
#define GENERATION_VARIANTS \
    "scan_s2b_v2_block_variant v JOIN scan_s2b_v2_relation_set r ON r.id=v.relation_set_id AND r.scan_generation=?1"
// Expands to a whole SELECT, unlike the two FROM bodies around it. The kind is pasted between SQL
// quotes, so it must be a plain literal without a quote. A page reaches its generation in two
// steps, through its branch and that branch's relation set.
#define BRANCH_PAGES_OF_KIND(kind)                                                                 \
    "SELECT COUNT(*) FROM scan_s2b_v2_branch_page bp JOIN scan_s2b_v2_branch b ON b.id=bp.branch_id JOIN " \
    "scan_s2b_v2_relation_set r ON r.id=b.relation_set_id AND r.scan_generation=?1 WHERE b.kind='" kind "'"
// The branch counterpart of GENERATION_VARIANTS, with the aliases b and r. Callers append their
// own condition on b.kind, since base and overlay branches both come out of this join.
#define GENERATION_BRANCHES \
    "scan_s2b_v2_branch b JOIN scan_s2b_v2_relation_set r ON r.id=b.relation_set_id AND r.scan_generation=?1"

// Zero means the rule holds. LEFT JOIN with an IS NULL or COALESCE test keeps a row whose partner
// is absent, so it is counted; an inner join there would hide it. IS NOT in the block count rule
// also compares NULL bounds. The linear count rule expects two base branches plus one overlay for
// each conflicting variant: a relation with three contents for block 5 and one for block 6 needs
// 2+3=5 branches. The pack rule allows at most 268435456 bytes, which is 32768 pages of 8192. The
// array size is repeated in the header's extern declaration.
const S2bAuditRule kS2bAuditRules[21] = {
    {"s2b_v2_source_bijection_failed",
     "SELECT COUNT(*) FROM scan_candidate c WHERE c.generation=?1 AND c.candidate_kind='relation' AND NOT "
     "EXISTS(SELECT 1 FROM scan_s2b_v2_page_source s WHERE s.scan_generation=?1 AND s.candidate_id=c.id)"},
    {"s2b_v2_source_lineage_failed",
     "SELECT COUNT(*) FROM scan_s2b_v2_page_source s WHERE s.scan_generation=?1 AND NOT EXISTS(SELECT 1 FROM "
     "scan_candidate c JOIN scan_artifact a ON a.id=c.artifact_id JOIN scan_s2b_v2_page_content pc ON "
     "pc.id=s.content_id AND pc.scan_generation=?1 WHERE c.id=s.candidate_id AND c.generation=?1 AND "
     "c.candidate_kind='relation' AND c.artifact_id=s.artifact_id AND c.source_id=s.source_id AND "
     "c.virtual_sector=s.virtual_sector AND a.source_id=s.source_id AND a.virtual_sector=s.virtual_sector AND "
     "a.sha256=s.artifact_sha256)"},
    {"s2b_v2_relation_link_missing",
     "SELECT COUNT(*) FROM scan_relation_wal_candidate l JOIN scan_wal_block_ref b ON b.id=l.block_ref_id WHERE "
     "l.scan_generation=?1 AND (b.system_id_hi<>0 OR b.system_id_lo<>0) AND b.timeline<>0 AND "
     "b.tablespace_oid<>0 AND b.relation_number<>0 AND b.fork BETWEEN 0 AND 3 AND NOT EXISTS(SELECT 1 FROM "
     "scan_s2b_v2_page_source s JOIN scan_s2b_v2_page_assignment a ON a.scan_generation=?1 AND "
     "a.page_source_id=s.id JOIN scan_s2b_v2_assignment_ref x ON x.assignment_id=a.id WHERE s.scan_generation=?1 AND "
     "s.candidate_id=l.candidate_id AND x.block_ref_id=b.id AND a.system_hi=b.system_id_hi AND "
     "a.system_lo=b.system_id_lo AND a.timeline=b.timeline AND a.spc=b.tablespace_oid AND a.db=b.database_oid "
     "AND a.rel=b.relation_number AND a.fork=b.fork AND a.absolute_block=b.block_number)"},
    {"s2b_v2_assignment_ref_extra",
     "SELECT COUNT(*) FROM scan_s2b_v2_assignment_ref x JOIN scan_s2b_v2_page_assignment a ON "
     "a.id=x.assignment_id LEFT JOIN scan_s2b_v2_page_source s ON s.id=a.page_source_id WHERE "
     "a.scan_generation=?1 AND (s.id IS NULL OR NOT EXISTS(SELECT 1 FROM scan_relation_wal_candidate l WHERE "
     "l.scan_generation=?1 AND l.candidate_id=s.candidate_id AND l.block_ref_id=x.block_ref_id))"},
    {"s2b_v2_assignment_relation_missing",
     "SELECT COUNT(*) FROM scan_s2b_v2_page_assignment a WHERE a.scan_generation=?1 AND NOT EXISTS(SELECT 1 "
     "FROM scan_s2b_v2_relation_set r WHERE r.scan_generation=?1 AND " SAME_KEYS("r", "a") ")"},
    // Matching variant assignments are counted per assignment in one grouped pass (there is
    // no index on assignment_id), then joined back to every assignment.
    {"s2b_v2_assignment_variant_bijection_failed",
     "SELECT COUNT(*) FROM scan_s2b_v2_page_assignment a LEFT JOIN (SELECT va.assignment_id AS id,COUNT(*) AS n "
     "FROM scan_s2b_v2_variant_assignment va JOIN scan_s2b_v2_page_assignment a ON a.id=va.assignment_id AND "
     "a.scan_generation=?1 JOIN scan_s2b_v2_page_source s ON s.id=a.page_source_id JOIN scan_s2b_v2_block_variant "
     "v ON v.id=va.variant_id JOIN scan_s2b_v2_relation_set r ON r.id=v.relation_set_id WHERE "
     "v.content_id=s.content_id AND v.absolute_block=a.absolute_block AND " SAME_KEYS("r", "a")
     " GROUP BY va.assignment_id) m ON m.id=a.id WHERE a.scan_generation=?1 AND COALESCE(m.n,0)<>1"},
    {"s2b_v2_variant_assignment_missing",
     "SELECT COUNT(*) FROM " GENERATION_VARIANTS
     " WHERE NOT EXISTS(SELECT 1 FROM scan_s2b_v2_variant_assignment va WHERE va.variant_id=v.id)"},
    {"s2b_v2_variant_assignment_cross_reference",
     "SELECT COUNT(*) FROM scan_s2b_v2_variant_assignment va JOIN scan_s2b_v2_block_variant v ON "
     "v.id=va.variant_id JOIN scan_s2b_v2_relation_set r ON r.id=v.relation_set_id AND r.scan_generation=?1 LEFT JOIN scan_s2b_v2_page_assignment a ON a.id=va.assignment_id LEFT JOIN "
     "scan_s2b_v2_page_source s ON s.id=a.page_source_id WHERE a.id IS NULL OR s.id IS NULL OR "
     "a.scan_generation<>r.scan_generation OR s.content_id<>v.content_id OR a.absolute_block<>v.absolute_block "
     "OR NOT(" SAME_KEYS("r", "a") ")"},
    {"s2b_v2_relation_block_count_failed",
     "SELECT COUNT(*) FROM scan_s2b_v2_relation_set r LEFT JOIN (SELECT system_hi,system_lo,timeline,spc,db,rel,"
     "fork,COUNT(DISTINCT absolute_block) AS n,MIN(absolute_block) AS lo,MAX(absolute_block) AS hi FROM "
     "scan_s2b_v2_page_assignment WHERE scan_generation=?1 GROUP BY system_hi,system_lo,timeline,spc,db,rel,fork) "
     "a ON " SAME_KEYS("a", "r") " WHERE r.scan_generation=?1 AND (r.upper_bound_known<>0 OR "
     "r.assigned_block_count IS NOT COALESCE(a.n,0) OR r.observed_min_block IS NOT a.lo OR "
     "r.observed_max_block IS NOT a.hi)"},
    {"s2b_v2_assignment_state_failed",
     "SELECT COUNT(*) FROM (SELECT s.assignment_state AS state,(SELECT COUNT(*) FROM scan_s2b_v2_page_assignment "
     "a WHERE a.scan_generation=?1 AND a.page_source_id=s.id) AS n FROM scan_s2b_v2_page_source s WHERE s.scan_generation=?1) WHERE NOT "
     "((state='none' AND n=0) OR (state='single' AND n=1) OR (state='multiple' AND n>1))"},
    {"s2b_v2_assignment_without_ref",
     "SELECT COUNT(*) FROM scan_s2b_v2_page_assignment a WHERE a.scan_generation=?1 AND NOT EXISTS(SELECT 1 FROM "
     "scan_s2b_v2_assignment_ref x WHERE x.assignment_id=a.id)"},
    {"s2b_v2_rescue_base_incomplete",
     "SELECT COUNT(*) FROM " GENERATION_VARIANTS " WHERE " VARIANTS_IN_BLOCK("v")
     "=1 AND NOT EXISTS(SELECT 1 FROM scan_s2b_v2_branch_page bp JOIN scan_s2b_v2_branch b ON b.id=bp.branch_id "
     "WHERE b.relation_set_id=v.relation_set_id AND b.kind='rescue_nonconflict_base' AND "
     "bp.absolute_block=v.absolute_block AND bp.variant_id=v.id AND bp.role='base')"},
    {"s2b_v2_confirmed_base_incomplete",
     "SELECT COUNT(*) FROM " GENERATION_VARIANTS " WHERE " VARIANTS_IN_BLOCK("v") "=1 AND " ALL_SOLE("v")
     " AND NOT EXISTS(SELECT 1 FROM scan_s2b_v2_branch_page bp JOIN scan_s2b_v2_branch b ON b.id=bp.branch_id "
     "WHERE b.relation_set_id=v.relation_set_id AND b.kind='confirmed_candidate_base' AND "
     "bp.absolute_block=v.absolute_block AND bp.variant_id=v.id AND bp.role='base')"},
    {"s2b_v2_confirmed_base_extra",
     "SELECT COUNT(*) FROM scan_s2b_v2_branch_page bp JOIN scan_s2b_v2_branch b ON b.id=bp.branch_id JOIN "
     "scan_s2b_v2_relation_set r ON r.id=b.relation_set_id AND r.scan_generation=?1 WHERE "
     "b.kind='confirmed_candidate_base' AND NOT EXISTS(SELECT 1 FROM "
     "scan_s2b_v2_block_variant v WHERE v.id=bp.variant_id AND " VARIANTS_IN_BLOCK("v") "=1 AND " ALL_SOLE("v") ")"},
    {"s2b_v2_overlay_bijection_failed",
     "SELECT COUNT(*) FROM " GENERATION_VARIANTS " WHERE " VARIANTS_IN_BLOCK("v")
     ">1 AND (SELECT COUNT(*) FROM scan_s2b_v2_branch b WHERE b.relation_set_id=v.relation_set_id AND "
     "b.kind='single_block_overlay' AND b.overlay_block=v.absolute_block AND b.overlay_variant_id=v.id)<>1"},
    {"s2b_v2_branch_linear_count_failed",
     "SELECT COUNT(*) FROM scan_s2b_v2_relation_set r WHERE r.scan_generation=?1 AND (SELECT COUNT(*) FROM "
     "scan_s2b_v2_branch b WHERE b.relation_set_id=r.id)<>2+(SELECT COUNT(*) FROM scan_s2b_v2_block_variant v "
     "WHERE v.relation_set_id=r.id AND " VARIANTS_IN_BLOCK("v") ">1)"},
    {"s2b_v2_base_branch_count_failed",
     "SELECT COUNT(*) FROM scan_s2b_v2_relation_set r WHERE r.scan_generation=?1 AND ((SELECT COUNT(*) FROM "
     "scan_s2b_v2_branch b WHERE b.relation_set_id=r.id AND b.kind='confirmed_candidate_base')<>1 OR (SELECT "
     "COUNT(*) FROM scan_s2b_v2_branch b WHERE b.relation_set_id=r.id AND b.kind='rescue_nonconflict_base')<>1)"},
    {"s2b_v2_overlay_invariant_failed",
     "SELECT COUNT(*) FROM " GENERATION_BRANCHES
     " WHERE b.kind='single_block_overlay' AND NOT (EXISTS(SELECT 1 FROM scan_s2b_v2_branch p WHERE "
     "p.id=b.parent_branch_id AND p.relation_set_id=b.relation_set_id AND p.kind='rescue_nonconflict_base') AND "
     "EXISTS(SELECT 1 FROM scan_s2b_v2_block_variant v WHERE v.id=b.overlay_variant_id AND "
     "v.relation_set_id=b.relation_set_id AND v.absolute_block=b.overlay_block) AND (SELECT COUNT(*) FROM "
     "scan_s2b_v2_branch_page bp WHERE bp.branch_id=b.id)=1 AND EXISTS(SELECT 1 FROM scan_s2b_v2_branch_page bp "
     "WHERE bp.branch_id=b.id AND bp.absolute_block=b.overlay_block AND bp.variant_id=b.overlay_variant_id AND "
     "bp.role='overlay'))"},
    {"s2b_v2_branch_page_cross_relation",
     "SELECT COUNT(*) FROM scan_s2b_v2_branch_page bp JOIN scan_s2b_v2_branch b ON b.id=bp.branch_id JOIN "
     "scan_s2b_v2_relation_set r ON r.id=b.relation_set_id AND r.scan_generation=?1 WHERE NOT EXISTS(SELECT 1 FROM scan_s2b_v2_block_variant v WHERE v.id=bp.variant_id "
     "AND v.relation_set_id=b.relation_set_id AND v.absolute_block=bp.absolute_block)"},
    {"s2b_v2_pack_manifest_failed",
     "SELECT COUNT(*) FROM scan_s2b_v2_pack p WHERE p.scan_generation=?1 AND (p.page_count<>(SELECT COUNT(*) FROM "
     "scan_s2b_v2_page_content c WHERE c.pack_id=p.id) OR p.byte_size<>p.page_count*8192 OR "
     "p.byte_size>268435456)"},
    {"s2b_v2_content_orphan",
     "SELECT COUNT(*) FROM scan_s2b_v2_page_content c WHERE c.scan_generation=?1 AND NOT EXISTS(SELECT 1 FROM "
     "scan_s2b_v2_page_source s WHERE s.scan_generation=?1 AND s.content_id=c.id)"},
};

// One row per conflicting block, with n as its number of variants; HAVING drops blocks with a
// single content. It is meant to stand as a subquery, so that counting its rows gives blocks and
// summing n gives variants.
#define CONFLICT_BLOCKS                                                                          \
    "SELECT COUNT(*) AS n FROM " GENERATION_VARIANTS " GROUP BY v.relation_set_id,v.absolute_block " \
    "HAVING COUNT(*)>1"

// The index is the position in the sixteen-counter order that read_s2b_generation fills, so the
// entries must follow any change of that order. Positions 2 and 15, dedup_saved_bytes and
// version_mismatch_suspected, have no query here. COALESCE turns the NULL that SUM gives over no
// rows into 0. For a relation with two contents for block 3, three for block 7 and one for block
// 9, counter 12 is 2 and counter 13 is 5; counter 14 is 5 as well when the branch rules hold.
const S2bAuditCounter kS2bAuditCounters[14] = {
    {0, "SELECT COUNT(*) FROM scan_s2b_v2_page_source WHERE scan_generation=?1"},
    {1, "SELECT COUNT(*) FROM scan_s2b_v2_page_content WHERE scan_generation=?1"},
    {3, "SELECT COUNT(*) FROM scan_s2b_v2_pack WHERE scan_generation=?1"},
    {4, "SELECT COALESCE(SUM(byte_size),0) FROM scan_s2b_v2_pack WHERE scan_generation=?1"},
    {5, "SELECT COUNT(*) FROM scan_s2b_v2_page_assignment WHERE scan_generation=?1"},
    {6, "SELECT COUNT(*) FROM scan_s2b_v2_page_source WHERE scan_generation=?1 AND assignment_state='none'"},
    {7, "SELECT COUNT(*) FROM scan_s2b_v2_page_source WHERE scan_generation=?1 AND assignment_state='multiple'"},
    {8, "SELECT COUNT(*) FROM scan_s2b_v2_relation_set WHERE scan_generation=?1"},
    {9,
     "SELECT COUNT(*) FROM scan_s2b_v2_missing_range m JOIN scan_s2b_v2_relation_set r ON r.id=m.relation_set_id "
     "AND r.scan_generation=?1"},
    {10,
     BRANCH_PAGES_OF_KIND("confirmed_candidate_base")},
    {11,
     BRANCH_PAGES_OF_KIND("rescue_nonconflict_base")},
    {12, "SELECT COUNT(*) FROM (" CONFLICT_BLOCKS ")"},
    {13, "SELECT COALESCE(SUM(n),0) FROM (" CONFLICT_BLOCKS ")"},
    {14, "SELECT COUNT(*) FROM " GENERATION_BRANCHES " WHERE b.kind='single_block_overlay'"},
};

}  // namespace zediz::internal
