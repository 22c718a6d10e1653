# The whole task.db schema a new file receives, as SQLite stores it (sqlite_schema.sql of every
# object): every column with its type, NOT NULL, DEFAULT and CHECK, every REFERENCES, key and
# UNIQUE clause, every index with its columns and WHERE clause and every trigger with its
# condition and body. Compared after white space is normalised (runs of blanks and line breaks
# are one blank; none next to parentheses, commas and semicolons).
#   <type> <name> on <table>
#     <CREATE text, over as many indented lines as reads well; none for SQLite's own autoindexes>

index cat_relation_internal_lookup on cat_relation_internal
  CREATE INDEX cat_relation_internal_lookup ON cat_relation_internal(database_oid,oid,relkind,
  source_identity,source_generation,materialization_generation,target_lsn)

index filenode_logical_unique on cat_filenode_page
  CREATE UNIQUE INDEX filenode_logical_unique ON cat_filenode_page(source_identity,
  source_generation,materialization_generation,system_identifier,timeline,tablespace_oid,
  database_oid,relation_number,fork,absolute_block_number) WHERE identity_kind='logical'

index filenode_path_lookup on cat_filenode_page
  CREATE INDEX filenode_path_lookup ON cat_filenode_page(img_path,materialized_offset)

index filenode_physical_unique on cat_filenode_page
  CREATE UNIQUE INDEX filenode_physical_unique ON cat_filenode_page(source_identity,
  source_generation,materialization_generation,img_path,materialized_offset,database_oid,
  relation_number,fork,block_known,absolute_block_number) WHERE identity_kind='physical'

index filenode_relation_lookup on cat_filenode_page
  CREATE INDEX filenode_relation_lookup ON cat_filenode_page(locator_known,database_oid,
  relation_number,fork,block_known,absolute_block_number)

index fragment_ingest_observation_generation on fragment_ingest_observation
  CREATE INDEX fragment_ingest_observation_generation ON
  fragment_ingest_observation(source_identity,source_generation,category,relative_path)

index idx_zediz_page_off on zediz_page
  CREATE INDEX idx_zediz_page_off ON zediz_page(offset)

index idx_zediz_page_path on zediz_page
  CREATE INDEX idx_zediz_page_path ON zediz_page(img_path)

index recovery_row_skip_generation on recovery_row_skip_observation
  CREATE INDEX recovery_row_skip_generation ON recovery_row_skip_observation(source_identity,
  source_generation,database_oid,relation_oid)

index relation_generation_one_active on relation_manifest_generation
  CREATE UNIQUE INDEX relation_generation_one_active ON
  relation_manifest_generation(source_identity) WHERE active=1

index relation_manifest_lookup on relation_file_manifest
  CREATE INDEX relation_manifest_lookup ON relation_file_manifest(database_oid,relation_number,
  fork,source_generation,segment_no)

index scan_s2b_v2_assignment_generation_idx on scan_s2b_v2_page_assignment
  CREATE INDEX scan_s2b_v2_assignment_generation_idx ON
  scan_s2b_v2_page_assignment(scan_generation,page_source_id,id)

index scan_s2b_v2_assignment_ref_lookup_idx on scan_s2b_v2_assignment_ref
  CREATE INDEX scan_s2b_v2_assignment_ref_lookup_idx ON scan_s2b_v2_assignment_ref(assignment_id,
  block_ref_id)

index scan_s2b_v2_branch_page_lookup_idx on scan_s2b_v2_branch_page
  CREATE INDEX scan_s2b_v2_branch_page_lookup_idx ON scan_s2b_v2_branch_page(branch_id,
  absolute_block,variant_id)

index scan_s2b_v2_branch_relation_idx on scan_s2b_v2_branch
  CREATE INDEX scan_s2b_v2_branch_relation_idx ON scan_s2b_v2_branch(relation_set_id,kind,
  overlay_block,overlay_variant_id,id)

index scan_s2b_v2_missing_relation_idx on scan_s2b_v2_missing_range
  CREATE INDEX scan_s2b_v2_missing_relation_idx ON scan_s2b_v2_missing_range(relation_set_id,
  branch_id,start_block,id)

index scan_s2b_v2_source_content_idx on scan_s2b_v2_page_source
  CREATE INDEX scan_s2b_v2_source_content_idx ON scan_s2b_v2_page_source(scan_generation,content_id)

index scan_s2b_v2_source_generation_idx on scan_s2b_v2_page_source
  CREATE INDEX scan_s2b_v2_source_generation_idx ON scan_s2b_v2_page_source(scan_generation,id)

index scan_s2b_v2_variant_assignment_lookup_idx on scan_s2b_v2_variant_assignment
  CREATE INDEX scan_s2b_v2_variant_assignment_lookup_idx ON
  scan_s2b_v2_variant_assignment(variant_id,assignment_id)

index scan_s2b_v2_variant_relation_idx on scan_s2b_v2_block_variant
  CREATE INDEX scan_s2b_v2_variant_relation_idx ON scan_s2b_v2_block_variant(relation_set_id,
  absolute_block,content_id,id)

index scan_wal_end_ref_idx on scan_wal_block_ref
  CREATE INDEX scan_wal_end_ref_idx ON scan_wal_block_ref(scan_generation,end_hi,end_lo,
  system_id_hi,system_id_lo,timeline,id)

index scan_wal_record_end_idx on scan_wal_record
  CREATE INDEX scan_wal_record_end_idx ON scan_wal_record(scan_generation,end_hi,end_lo,
  system_id_hi,system_id_lo,timeline)

index sqlite_autoindex_cat_attribute_1 on cat_attribute

index sqlite_autoindex_cat_class_1 on cat_class

index sqlite_autoindex_cat_namespace_1 on cat_namespace

index sqlite_autoindex_cat_relation_internal_1 on cat_relation_internal

index sqlite_autoindex_catalog_relation_locator_1 on catalog_relation_locator

index sqlite_autoindex_direct_auxiliary_manifest_1 on direct_auxiliary_manifest

index sqlite_autoindex_direct_catalog_snapshot_directory_1 on direct_catalog_snapshot_directory

index sqlite_autoindex_direct_catalog_snapshot_proof_1 on direct_catalog_snapshot_proof

index sqlite_autoindex_direct_relmap_file_1 on direct_relmap_file

index sqlite_autoindex_direct_relmap_file_2 on direct_relmap_file

index sqlite_autoindex_export_generation_1 on export_generation

index sqlite_autoindex_export_generation_file_1 on export_generation_file

index sqlite_autoindex_fragment_ingest_observation_1 on fragment_ingest_observation

index sqlite_autoindex_recovery_row_skip_observation_1 on recovery_row_skip_observation

index sqlite_autoindex_relation_file_manifest_1 on relation_file_manifest

index sqlite_autoindex_relation_manifest_generation_1 on relation_manifest_generation

index sqlite_autoindex_scan_artifact_1 on scan_artifact

index sqlite_autoindex_scan_candidate_1 on scan_candidate

index sqlite_autoindex_scan_generation_1 on scan_generation

index sqlite_autoindex_scan_generation_version_1 on scan_generation_version

index sqlite_autoindex_scan_relation_wal_candidate_1 on scan_relation_wal_candidate

index sqlite_autoindex_scan_rescue_evidence_1 on scan_rescue_evidence

index sqlite_autoindex_scan_s2_generation_1 on scan_s2_generation

index sqlite_autoindex_scan_s2b_candidate_link_1 on scan_s2b_candidate_link

index sqlite_autoindex_scan_s2b_cluster_1 on scan_s2b_cluster

index sqlite_autoindex_scan_s2b_file_manifest_1 on scan_s2b_file_manifest

index sqlite_autoindex_scan_s2b_file_manifest_2 on scan_s2b_file_manifest

index sqlite_autoindex_scan_s2b_generation_1 on scan_s2b_generation

index sqlite_autoindex_scan_s2b_page_decision_1 on scan_s2b_page_decision

index sqlite_autoindex_scan_s2b_page_manifest_1 on scan_s2b_page_manifest

index sqlite_autoindex_scan_s2b_page_manifest_2 on scan_s2b_page_manifest

index sqlite_autoindex_scan_s2b_relation_manifest_1 on scan_s2b_relation_manifest

index sqlite_autoindex_scan_s2b_rescue_1 on scan_s2b_rescue

index sqlite_autoindex_scan_s2b_v2_assignment_ref_1 on scan_s2b_v2_assignment_ref

index sqlite_autoindex_scan_s2b_v2_block_variant_1 on scan_s2b_v2_block_variant

index sqlite_autoindex_scan_s2b_v2_branch_1 on scan_s2b_v2_branch

index sqlite_autoindex_scan_s2b_v2_branch_page_1 on scan_s2b_v2_branch_page

index sqlite_autoindex_scan_s2b_v2_generation_1 on scan_s2b_v2_generation

index sqlite_autoindex_scan_s2b_v2_missing_range_1 on scan_s2b_v2_missing_range

index sqlite_autoindex_scan_s2b_v2_pack_1 on scan_s2b_v2_pack

index sqlite_autoindex_scan_s2b_v2_pack_2 on scan_s2b_v2_pack

index sqlite_autoindex_scan_s2b_v2_page_assignment_1 on scan_s2b_v2_page_assignment

index sqlite_autoindex_scan_s2b_v2_page_content_1 on scan_s2b_v2_page_content

index sqlite_autoindex_scan_s2b_v2_page_content_2 on scan_s2b_v2_page_content

index sqlite_autoindex_scan_s2b_v2_page_source_1 on scan_s2b_v2_page_source

index sqlite_autoindex_scan_s2b_v2_relation_set_1 on scan_s2b_v2_relation_set

index sqlite_autoindex_scan_s2b_v2_variant_assignment_1 on scan_s2b_v2_variant_assignment

index sqlite_autoindex_scan_source_1 on scan_source

index sqlite_autoindex_scan_wal_block_ref_1 on scan_wal_block_ref

index sqlite_autoindex_scan_wal_block_ref_2 on scan_wal_block_ref

index sqlite_autoindex_scan_wal_island_1 on scan_wal_island

index sqlite_autoindex_scan_wal_page_evidence_1 on scan_wal_page_evidence

index sqlite_autoindex_scan_wal_record_1 on scan_wal_record

index sqlite_autoindex_scan_wal_record_2 on scan_wal_record

index sqlite_autoindex_scan_wal_record_page_1 on scan_wal_record_page

index sqlite_autoindex_table_recovery_availability_1 on table_recovery_availability

index sqlite_autoindex_task_metadata_1 on task_metadata

table cat_attribute on cat_attribute
  CREATE TABLE cat_attribute(
  db_oid INTEGER,
  attrelid INTEGER,
  attnum INTEGER,
  attname TEXT,
  atttypid INTEGER,
  atttypmod INTEGER,
  attstattarget INTEGER,
  attlen INTEGER,
  attndims INTEGER NOT NULL DEFAULT 0,
  attcollation INTEGER NOT NULL DEFAULT 0,
  attalign TEXT NOT NULL DEFAULT '',
  attstorage TEXT NOT NULL DEFAULT '',
  attcompression TEXT NOT NULL DEFAULT '',
  attidentity TEXT NOT NULL DEFAULT '',
  attgenerated TEXT NOT NULL DEFAULT '',
  attbyval INTEGER NOT NULL DEFAULT 0 CHECK(attbyval IN (0,1)),
  attnotnull INTEGER NOT NULL DEFAULT 0 CHECK(attnotnull IN (0,1)),
  atthasmissing INTEGER NOT NULL DEFAULT 0 CHECK(atthasmissing IN (0,1)),
  attisdropped INTEGER NOT NULL DEFAULT 0 CHECK(attisdropped IN (0,1)),
  attmissingval_hex TEXT NOT NULL DEFAULT '',
  missing_value_proven INTEGER NOT NULL DEFAULT 0 CHECK(missing_value_proven IN (0,1)),
  metadata_verified INTEGER NOT NULL DEFAULT 0 CHECK(metadata_verified IN (0,1)),
  PRIMARY KEY(db_oid,attrelid,attnum))

table cat_class on cat_class
  CREATE TABLE cat_class(
  db_oid INTEGER,
  oid INTEGER,
  relnamespace INTEGER,
  relname TEXT,
  relfilenode INTEGER,
  relnatts INTEGER NOT NULL DEFAULT 0,
  descriptor_verified INTEGER NOT NULL DEFAULT 0 CHECK(descriptor_verified IN (0,1)),
  descriptor_complete INTEGER NOT NULL DEFAULT 0 CHECK(descriptor_complete IN (0,1)),
  descriptor_degradation_reason TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(db_oid,oid))

table cat_database on cat_database
  CREATE TABLE cat_database(
  oid INTEGER PRIMARY KEY,
  datname TEXT NOT NULL,
  name_known INTEGER NOT NULL DEFAULT 0 CHECK(name_known IN (0,1)),
  name_source TEXT NOT NULL DEFAULT 'unknown' CHECK(name_source IN ('pg_database','unknown')),
  encoding INTEGER NOT NULL DEFAULT -1,
  encoding_proven INTEGER NOT NULL DEFAULT 0 CHECK(encoding_proven IN (0,1)))

table cat_filenode_page on cat_filenode_page
  CREATE TABLE cat_filenode_page(id INTEGER PRIMARY KEY AUTOINCREMENT,identity_kind TEXT NOT NULL
  CHECK(identity_kind IN ('logical','physical')),authority_kind TEXT NOT NULL DEFAULT 'none'
  CHECK(authority_kind IN ('none','complete_fpi','complete_replay')),source_identity TEXT NOT NULL
  CHECK(length(source_identity)>0),source_generation TEXT NOT NULL DEFAULT '',
  materialization_generation TEXT NOT NULL DEFAULT '',relation_manifest_id INTEGER NOT NULL
  DEFAULT 0 CHECK(relation_manifest_id>=0),latest_record_end_lsn INTEGER NOT NULL DEFAULT 0,
  content_state TEXT NOT NULL DEFAULT 'unattributed' CHECK(content_state IN ('unattributed',
  'valid_pg','new_zero','corrupt','logical_valid')),locator_known INTEGER NOT NULL
  CHECK(locator_known IN (0,1)),system_identifier INTEGER NOT NULL,timeline INTEGER NOT NULL,
  tablespace_oid INTEGER NOT NULL,database_oid INTEGER NOT NULL,relation_number INTEGER NOT NULL,
  fork INTEGER NOT NULL CHECK(fork BETWEEN 0 AND 3),block_known INTEGER NOT NULL CHECK(block_known
  IN (0,1)),absolute_block_number INTEGER NOT NULL,img_path TEXT NOT NULL,materialized_offset
  INTEGER NOT NULL CHECK(materialized_offset>=0),score INTEGER NOT NULL,CHECK((block_known=1 AND
  absolute_block_number>=0) OR (block_known=0 AND absolute_block_number=-1)),
  CHECK(identity_kind<>'logical' OR (locator_known=1 AND block_known=1)))

table cat_namespace on cat_namespace
  CREATE TABLE cat_namespace(
  oid INTEGER,
  db_oid INTEGER,
  nspname TEXT NOT NULL,
  proof_verified INTEGER NOT NULL DEFAULT 0 CHECK(proof_verified IN (0,1)),
  PRIMARY KEY(db_oid,oid))

table cat_relation_internal on cat_relation_internal
  CREATE TABLE cat_relation_internal(proof_kind TEXT NOT NULL CHECK(proof_kind IN ('direct_file',
  'verified_fragment','wal_replay','unverified')),source_identity TEXT NOT NULL,source_generation
  TEXT NOT NULL,materialization_generation TEXT NOT NULL,target_lsn INTEGER NOT NULL
  CHECK(target_lsn>=0),database_oid INTEGER NOT NULL CHECK(database_oid BETWEEN 1 AND 4294967295),
  oid INTEGER NOT NULL CHECK(oid BETWEEN 1 AND 4294967295),relnamespace INTEGER NOT NULL
  CHECK(relnamespace BETWEEN 0 AND 4294967295),reltablespace INTEGER NOT NULL CHECK(reltablespace
  BETWEEN 0 AND 4294967295),effective_tablespace_oid INTEGER NOT NULL
  CHECK(effective_tablespace_oid BETWEEN 1 AND 4294967295),relfilenode INTEGER NOT NULL
  CHECK(relfilenode BETWEEN 1 AND 4294967295),reltoastrelid INTEGER NOT NULL CHECK(reltoastrelid
  BETWEEN 0 AND 4294967295),relkind TEXT NOT NULL CHECK(length(relkind)=1),proof_verified INTEGER
  NOT NULL CHECK(proof_verified IN (0,1)),PRIMARY KEY(source_identity,source_generation,
  materialization_generation,target_lsn,database_oid,oid))

table catalog_relation_locator on catalog_relation_locator
  CREATE TABLE catalog_relation_locator(
  source_identity TEXT NOT NULL,
  source_generation TEXT NOT NULL,
  tablespace_oid INTEGER NOT NULL,
  database_oid INTEGER NOT NULL,
  ordinal INTEGER NOT NULL CHECK(ordinal BETWEEN 0 AND 63),
  catalog_oid INTEGER NOT NULL,
  physical_filenode INTEGER NOT NULL,
  PRIMARY KEY(source_identity,source_generation,tablespace_oid,database_oid,ordinal))

table direct_auxiliary_manifest on direct_auxiliary_manifest
  CREATE TABLE direct_auxiliary_manifest(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  source_identity TEXT NOT NULL,
  source_generation TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  source_inode_identity TEXT NOT NULL,
  materialized_inode_identity TEXT NOT NULL,
  file_size INTEGER NOT NULL CHECK(file_size>=0),
  content_sha256 TEXT NOT NULL,
  source_snapshot_stable INTEGER NOT NULL CHECK(source_snapshot_stable IN (0,1)),
  full_read_complete INTEGER NOT NULL CHECK(full_read_complete IN (0,1)),
  materialization_status TEXT NOT NULL,
  UNIQUE(source_identity,source_generation,relative_path))

table direct_catalog_snapshot_directory on direct_catalog_snapshot_directory
  CREATE TABLE direct_catalog_snapshot_directory(
  source_identity TEXT NOT NULL,
  source_generation TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  source_inode_identity TEXT NOT NULL,
  child_set_sha256 TEXT NOT NULL,
  file_count INTEGER NOT NULL CHECK(file_count>=0),
  total_bytes INTEGER NOT NULL CHECK(total_bytes>=0),
  enumeration_complete INTEGER NOT NULL CHECK(enumeration_complete IN (0,1)),
  empty INTEGER NOT NULL CHECK(empty IN (0,1)),
  PRIMARY KEY(source_identity,source_generation,relative_path))

table direct_catalog_snapshot_proof on direct_catalog_snapshot_proof
  CREATE TABLE direct_catalog_snapshot_proof(
  source_identity TEXT NOT NULL,
  source_generation TEXT NOT NULL,
  pg_xact_complete INTEGER NOT NULL CHECK(pg_xact_complete IN (0,1)),
  pg_subtrans_complete INTEGER NOT NULL CHECK(pg_subtrans_complete IN (0,1)),
  pg_multixact_offsets_complete INTEGER NOT NULL CHECK(pg_multixact_offsets_complete IN (0,1)),
  pg_multixact_members_complete INTEGER NOT NULL CHECK(pg_multixact_members_complete IN (0,1)),
  pg_xact_file_count INTEGER NOT NULL CHECK(pg_xact_file_count>=0),
  pg_subtrans_file_count INTEGER NOT NULL CHECK(pg_subtrans_file_count>=0),
  pg_multixact_offsets_file_count INTEGER NOT NULL CHECK(pg_multixact_offsets_file_count>=0),
  pg_multixact_members_file_count INTEGER NOT NULL CHECK(pg_multixact_members_file_count>=0),
  pg_twophase_empty INTEGER NOT NULL CHECK(pg_twophase_empty IN (0,1)),
  source_byte_order TEXT NOT NULL DEFAULT 'unknown' CHECK(source_byte_order IN ('little','big',
  'unknown')),
  max_align INTEGER NOT NULL DEFAULT 0,
  float_format REAL NOT NULL DEFAULT 0,
  float8_byval INTEGER NOT NULL DEFAULT 0 CHECK(float8_byval IN (0,1)),
  name_data_len INTEGER NOT NULL DEFAULT 0,
  index_max_keys INTEGER NOT NULL DEFAULT 0,
  toast_max_chunk_size INTEGER NOT NULL DEFAULT 0,
  loblksize INTEGER NOT NULL DEFAULT 0,
  source_abi_verified INTEGER NOT NULL DEFAULT 0 CHECK(source_abi_verified IN (0,1)),
  PRIMARY KEY(source_identity,source_generation))

table direct_relmap_file on direct_relmap_file
  CREATE TABLE direct_relmap_file(
  source_identity TEXT NOT NULL,
  source_generation TEXT NOT NULL,
  tablespace_oid INTEGER NOT NULL,
  database_oid INTEGER NOT NULL,
  relative_path TEXT NOT NULL,
  entry_count INTEGER NOT NULL CHECK(entry_count BETWEEN 0 AND 64),
  stored_crc INTEGER NOT NULL,
  parsed_complete INTEGER NOT NULL CHECK(parsed_complete IN (0,1)),
  PRIMARY KEY(source_identity,source_generation,tablespace_oid,database_oid),
  UNIQUE(source_identity,source_generation,relative_path))

table export_generation on export_generation
  CREATE TABLE export_generation(
  generation TEXT PRIMARY KEY,
  export_root TEXT NOT NULL,
  final_leaf TEXT NOT NULL,
  exact_manifest TEXT NOT NULL,
  state TEXT NOT NULL CHECK(state IN ('exporting','publishing','completed','failed','cancelled')),
  error_token TEXT NOT NULL DEFAULT '')

table export_generation_file on export_generation_file
  CREATE TABLE export_generation_file(
  generation TEXT NOT NULL REFERENCES export_generation(generation),
  opaque_leaf TEXT NOT NULL,
  file_size INTEGER NOT NULL CHECK(file_size>=0),
  sha256 TEXT NOT NULL CHECK(length(sha256)=64),
  PRIMARY KEY(generation,opaque_leaf))

table fragment_ingest_observation on fragment_ingest_observation
  CREATE TABLE fragment_ingest_observation(
  source_identity TEXT NOT NULL,
  source_generation TEXT NOT NULL,
  database_oid INTEGER NOT NULL CHECK(database_oid BETWEEN 0 AND 4294967295),
  relation_number INTEGER NOT NULL CHECK(relation_number BETWEEN 0 AND 4294967295),
  fork INTEGER NOT NULL CHECK(fork BETWEEN -1 AND 3),
  relative_path TEXT NOT NULL,
  file_size INTEGER NOT NULL CHECK(file_size>=0),
  content_sha256 TEXT NOT NULL,
  category TEXT NOT NULL CHECK(category IN ('ignored_name','valid_page_unattributed',
  'unreferenced_relation','non_main_fork','relation_topology_gap')),
  reason TEXT NOT NULL,
  valid_page_count INTEGER NOT NULL CHECK(valid_page_count>=0),
  total_pages INTEGER NOT NULL CHECK(total_pages>=0),
  PRIMARY KEY(source_identity,source_generation,relative_path,category))

table recovery_row_skip_observation on recovery_row_skip_observation
  CREATE TABLE recovery_row_skip_observation(
  source_identity TEXT NOT NULL,
  source_generation TEXT NOT NULL,
  materialization_generation TEXT NOT NULL,
  database_oid INTEGER NOT NULL CHECK(database_oid BETWEEN 1 AND 4294967295),
  relation_oid INTEGER NOT NULL CHECK(relation_oid BETWEEN 1 AND 4294967295),
  relation_number INTEGER NOT NULL CHECK(relation_number BETWEEN 1 AND 4294967295),
  schema_name TEXT NOT NULL,
  relation_name TEXT NOT NULL,
  block_number INTEGER NOT NULL CHECK(block_number BETWEEN 0 AND 4294967294),
  item_number INTEGER NOT NULL CHECK(item_number BETWEEN 1 AND 65535),
  column_index INTEGER NOT NULL CHECK(column_index BETWEEN 1 AND 1600),
  column_name TEXT NOT NULL,
  category TEXT NOT NULL CHECK(category IN ('external_toast_relation_missing',
  'external_toast_unavailable')),
  reason TEXT NOT NULL,
  external_value_id INTEGER CHECK(external_value_id IS NULL OR external_value_id BETWEEN 1 AND
  4294967295),
  external_expected_size INTEGER CHECK(external_expected_size IS NULL OR external_expected_size
  BETWEEN 1 AND 1073741823),
  external_toast_relation_oid INTEGER CHECK(external_toast_relation_oid IS NULL OR
  external_toast_relation_oid BETWEEN 1 AND 4294967295),
  CHECK((external_value_id IS NULL AND external_expected_size IS NULL AND
  external_toast_relation_oid IS NULL) OR (external_value_id IS NOT NULL AND
  external_expected_size IS NOT NULL AND external_toast_relation_oid IS NOT NULL)),
  PRIMARY KEY(source_identity,source_generation,materialization_generation,database_oid,
  relation_oid,block_number,item_number,column_index,category))

table relation_file_manifest on relation_file_manifest
  CREATE TABLE relation_file_manifest(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  proof_kind TEXT NOT NULL CHECK(proof_kind IN ('image_filesystem','direct_file',
  'legacy_unproven')),
  source_generation TEXT NOT NULL,
  source_identity TEXT NOT NULL,
  disk_identity TEXT NOT NULL,
  partition_identity TEXT NOT NULL,
  filesystem_identity TEXT NOT NULL,
  inode_identity TEXT NOT NULL,
  tablespace_oid INTEGER NOT NULL,
  database_oid INTEGER NOT NULL,
  relation_number INTEGER NOT NULL,
  fork INTEGER NOT NULL CHECK(fork BETWEEN 0 AND 3),
  segment_no INTEGER NOT NULL CHECK(segment_no>=0),
  relative_path TEXT NOT NULL,
  file_size INTEGER NOT NULL CHECK(file_size>=0),
  expected_pages INTEGER NOT NULL CHECK(expected_pages>=0),
  extent_complete INTEGER NOT NULL CHECK(extent_complete IN (0,1)),
  checksum_ok INTEGER NOT NULL CHECK(checksum_ok IN (0,1)),
  mapping_complete INTEGER NOT NULL CHECK(mapping_complete IN (0,1)),
  source_snapshot_stable INTEGER NOT NULL CHECK(source_snapshot_stable IN (0,1)),
  full_read_complete INTEGER NOT NULL CHECK(full_read_complete IN (0,1)),
  content_sha256 TEXT NOT NULL,
  materialization_generation TEXT NOT NULL,
  materialization_status TEXT NOT NULL,
  UNIQUE(source_generation,source_identity,tablespace_oid,database_oid,relation_number,fork,
  segment_no))

table relation_manifest_generation on relation_manifest_generation
  CREATE TABLE relation_manifest_generation(
  source_identity TEXT NOT NULL,
  generation TEXT NOT NULL,
  disk_identity TEXT NOT NULL,
  partition_identity TEXT NOT NULL,
  filesystem_identity TEXT NOT NULL,
  system_identifier INTEGER NOT NULL,
  timeline INTEGER NOT NULL,
  catalog_version_no INTEGER NOT NULL,
  database_state INTEGER NOT NULL,
  checkpoint_redo INTEGER NOT NULL,
  xlog_block_size INTEGER NOT NULL,
  xlog_segment_size INTEGER NOT NULL,
  proof_scope TEXT NOT NULL,
  block_size INTEGER NOT NULL,
  relation_segment_blocks INTEGER NOT NULL,
  state TEXT NOT NULL CHECK(state IN ('collecting','complete','failed')),
  enumeration_complete INTEGER NOT NULL CHECK(enumeration_complete IN (0,1)),
  active INTEGER NOT NULL CHECK(active IN (0,1)),
  PRIMARY KEY(source_identity,generation))

table rescue_pool on rescue_pool
  CREATE TABLE rescue_pool(
  candidate_id INTEGER PRIMARY KEY REFERENCES scan_candidate(id),
  state TEXT NOT NULL CHECK(state='awaiting_evidence'))

table scan_artifact on scan_artifact
  CREATE TABLE scan_artifact(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  generation TEXT NOT NULL REFERENCES scan_generation(generation),
  source_id INTEGER NOT NULL REFERENCES scan_source(id),
  virtual_sector INTEGER NOT NULL CHECK(virtual_sector>=0),
  candidate_kind TEXT NOT NULL CHECK(candidate_kind IN ('relation','wal')),
  relative_path TEXT NOT NULL,
  byte_size INTEGER NOT NULL CHECK(byte_size=8192),
  sha256 TEXT NOT NULL CHECK(length(sha256)=64),
  state TEXT NOT NULL CHECK(state='sealed'),
  UNIQUE(generation,source_id,virtual_sector,candidate_kind))

table scan_candidate on scan_candidate
  CREATE TABLE scan_candidate(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  generation TEXT NOT NULL,
  source_id INTEGER NOT NULL,
  artifact_id INTEGER NOT NULL UNIQUE REFERENCES scan_artifact(id),
  virtual_sector INTEGER NOT NULL CHECK(virtual_sector>=0),
  candidate_kind TEXT NOT NULL CHECK(candidate_kind IN ('relation','wal')),
  evidence_state TEXT NOT NULL CHECK(evidence_state='awaiting_evidence'))

table scan_gap on scan_gap
  CREATE TABLE scan_gap(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  generation TEXT NOT NULL,
  source_id INTEGER NOT NULL REFERENCES scan_source(id),
  start_sector INTEGER NOT NULL CHECK(start_sector>=0),
  sector_count INTEGER NOT NULL CHECK(sector_count>0),
  error_token TEXT NOT NULL)

table scan_generation on scan_generation
  CREATE TABLE scan_generation(
  generation TEXT PRIMARY KEY,
  state TEXT NOT NULL CHECK(state IN ('collecting','complete','cancelled','failed')),
  report_json TEXT NOT NULL DEFAULT '',
  active INTEGER NOT NULL CHECK(active IN (0,1)))

table scan_generation_version on scan_generation_version
  CREATE TABLE scan_generation_version(
  scan_generation TEXT PRIMARY KEY REFERENCES scan_generation(generation),
  pg_major INTEGER NOT NULL CHECK(pg_major=16),
  task_identity_fingerprint TEXT NOT NULL CHECK(length(task_identity_fingerprint)=64))

table scan_relation_wal_candidate on scan_relation_wal_candidate
  CREATE TABLE scan_relation_wal_candidate(
  scan_generation TEXT NOT NULL,
  candidate_id INTEGER NOT NULL REFERENCES scan_candidate(id),
  block_ref_id INTEGER NOT NULL REFERENCES scan_wal_block_ref(id),
  page_lsn_hi INTEGER NOT NULL,
  page_lsn_lo INTEGER NOT NULL,
  evidence_state TEXT NOT NULL CHECK(evidence_state='endrecptr_match'),
  PRIMARY KEY(scan_generation,candidate_id,block_ref_id))

table scan_rescue_evidence on scan_rescue_evidence
  CREATE TABLE scan_rescue_evidence(
  scan_generation TEXT NOT NULL,
  candidate_id INTEGER NOT NULL REFERENCES rescue_pool(candidate_id),
  page_lsn_hi INTEGER NOT NULL,
  page_lsn_lo INTEGER NOT NULL,
  candidate_count INTEGER NOT NULL CHECK(candidate_count>=0),
  reason_token TEXT NOT NULL,
  PRIMARY KEY(scan_generation,candidate_id))

table scan_s2_generation on scan_s2_generation
  CREATE TABLE scan_s2_generation(
  scan_generation TEXT PRIMARY KEY REFERENCES scan_generation(generation),
  state TEXT NOT NULL CHECK(state IN ('collecting','complete','cancelled','failed')),
  active INTEGER NOT NULL CHECK(active IN (0,1)),
  report_json TEXT NOT NULL DEFAULT '',
  algorithm_version TEXT NOT NULL DEFAULT '',
  inventory_fingerprint TEXT NOT NULL DEFAULT '' CHECK(length(inventory_fingerprint) IN (0,64)),
  wal_page_count INTEGER NOT NULL DEFAULT 0 CHECK(wal_page_count>=0),
  island_count INTEGER NOT NULL DEFAULT 0 CHECK(island_count>=0),
  record_count INTEGER NOT NULL DEFAULT 0 CHECK(record_count>=0),
  block_ref_count INTEGER NOT NULL DEFAULT 0 CHECK(block_ref_count>=0),
  relation_link_count INTEGER NOT NULL DEFAULT 0 CHECK(relation_link_count>=0),
  rescue_count INTEGER NOT NULL DEFAULT 0 CHECK(rescue_count>=0))

table scan_s2b_candidate_link on scan_s2b_candidate_link
  CREATE TABLE scan_s2b_candidate_link(
  scan_generation TEXT NOT NULL,
  candidate_id INTEGER NOT NULL REFERENCES scan_candidate(id),
  block_ref_id INTEGER NOT NULL REFERENCES scan_wal_block_ref(id),
  key_complete INTEGER NOT NULL CHECK(key_complete IN (0,1)),
  system_hi INTEGER,
  system_lo INTEGER,
  timeline INTEGER,
  spc INTEGER,
  db INTEGER,
  rel INTEGER,
  fork INTEGER,
  block INTEGER,
  PRIMARY KEY(scan_generation,candidate_id,block_ref_id),
  CHECK((key_complete=1 AND system_hi IS NOT NULL AND system_lo IS NOT NULL AND timeline IS NOT
  NULL AND spc IS NOT NULL AND db IS NOT NULL AND rel IS NOT NULL AND fork IS NOT NULL AND block
  IS NOT NULL) OR (key_complete=0 AND system_hi IS NULL AND system_lo IS NULL AND timeline IS NULL
  AND spc IS NULL AND db IS NULL AND rel IS NULL AND fork IS NULL AND block IS NULL)))

table scan_s2b_cluster on scan_s2b_cluster
  CREATE TABLE scan_s2b_cluster(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  scan_generation TEXT NOT NULL,
  system_hi INTEGER NOT NULL,
  system_lo INTEGER NOT NULL,
  timeline INTEGER NOT NULL,
  state TEXT NOT NULL CHECK(state IN ('active','partial')),
  base_relative_root TEXT NOT NULL,
  base_fingerprint TEXT NOT NULL CHECK(length(base_fingerprint) IN (0,64)),
  UNIQUE(scan_generation,system_hi,system_lo,timeline))

table scan_s2b_file_manifest on scan_s2b_file_manifest
  CREATE TABLE scan_s2b_file_manifest(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  scan_generation TEXT NOT NULL,
  cluster_id INTEGER NOT NULL REFERENCES scan_s2b_cluster(id),
  spc INTEGER NOT NULL,
  db INTEGER NOT NULL,
  rel INTEGER NOT NULL,
  fork INTEGER NOT NULL,
  segment INTEGER NOT NULL,
  relative_path TEXT NOT NULL,
  page_count INTEGER NOT NULL CHECK(page_count>0),
  byte_size INTEGER NOT NULL CHECK(byte_size>0 AND byte_size%8192=0),
  sha256 TEXT NOT NULL CHECK(length(sha256)=64),
  state TEXT NOT NULL CHECK(state IN ('staged','complete')),
  UNIQUE(cluster_id,spc,db,rel,fork,segment),
  UNIQUE(scan_generation,relative_path))

table scan_s2b_generation on scan_s2b_generation
  CREATE TABLE scan_s2b_generation(
  scan_generation TEXT PRIMARY KEY REFERENCES scan_s2_generation(scan_generation),
  state TEXT NOT NULL CHECK(state IN ('collecting','complete','failed')),
  active INTEGER NOT NULL CHECK(active IN (0,1)),
  algorithm_version TEXT NOT NULL,
  s2a_evidence_fingerprint TEXT NOT NULL CHECK(length(s2a_evidence_fingerprint)=64),
  attribution_fingerprint TEXT NOT NULL CHECK(length(attribution_fingerprint) IN (0,64)),
  base_fingerprint TEXT NOT NULL CHECK(length(base_fingerprint) IN (0,64)),
  materialization_generation TEXT NOT NULL,
  root_relative_path TEXT NOT NULL,
  report_json TEXT NOT NULL DEFAULT '',
  unique_count INTEGER NOT NULL DEFAULT 0,
  ambiguous_count INTEGER NOT NULL DEFAULT 0,
  unattributed_count INTEGER NOT NULL DEFAULT 0,
  superseded_count INTEGER NOT NULL DEFAULT 0,
  conflict_count INTEGER NOT NULL DEFAULT 0,
  page_count INTEGER NOT NULL DEFAULT 0,
  file_count INTEGER NOT NULL DEFAULT 0,
  relation_count INTEGER NOT NULL DEFAULT 0)

table scan_s2b_page_decision on scan_s2b_page_decision
  CREATE TABLE scan_s2b_page_decision(
  scan_generation TEXT NOT NULL,
  candidate_id INTEGER NOT NULL REFERENCES scan_candidate(id),
  artifact_id INTEGER NOT NULL REFERENCES scan_artifact(id),
  page_lsn_hi INTEGER NOT NULL,
  page_lsn_lo INTEGER NOT NULL,
  page_sha256 TEXT NOT NULL CHECK(length(page_sha256)=64),
  state TEXT NOT NULL CHECK(state IN ('unique','ambiguous','unattributed','superseded',
  'content_conflict')),
  reason_token TEXT NOT NULL,
  selected_block_ref_id INTEGER REFERENCES scan_wal_block_ref(id),
  selected_system_hi INTEGER,
  selected_system_lo INTEGER,
  selected_timeline INTEGER,
  selected_spc INTEGER,
  selected_db INTEGER,
  selected_rel INTEGER,
  selected_fork INTEGER,
  selected_block INTEGER,
  PRIMARY KEY(scan_generation,candidate_id),
  CHECK((state='unique' AND selected_block_ref_id IS NOT NULL AND selected_system_hi IS NOT NULL
  AND selected_system_lo IS NOT NULL AND selected_timeline IS NOT NULL AND selected_spc IS NOT
  NULL AND selected_db IS NOT NULL AND selected_rel IS NOT NULL AND selected_fork IS NOT NULL AND
  selected_block IS NOT NULL) OR (state<>'unique' AND selected_block_ref_id IS NULL AND
  selected_system_hi IS NULL AND selected_system_lo IS NULL AND selected_timeline IS NULL AND
  selected_spc IS NULL AND selected_db IS NULL AND selected_rel IS NULL AND selected_fork IS NULL
  AND selected_block IS NULL)))

table scan_s2b_page_manifest on scan_s2b_page_manifest
  CREATE TABLE scan_s2b_page_manifest(
  scan_generation TEXT NOT NULL,
  file_id INTEGER NOT NULL REFERENCES scan_s2b_file_manifest(id),
  absolute_block INTEGER NOT NULL,
  file_offset INTEGER NOT NULL CHECK(file_offset>=0 AND file_offset%8192=0),
  candidate_id INTEGER NOT NULL REFERENCES scan_candidate(id),
  source_artifact_id INTEGER NOT NULL REFERENCES scan_artifact(id),
  source_sha256 TEXT NOT NULL CHECK(length(source_sha256)=64),
  page_lsn_hi INTEGER NOT NULL,
  page_lsn_lo INTEGER NOT NULL,
  page_sha256 TEXT NOT NULL CHECK(length(page_sha256)=64),
  PRIMARY KEY(file_id,absolute_block),
  UNIQUE(file_id,file_offset))

table scan_s2b_relation_manifest on scan_s2b_relation_manifest
  CREATE TABLE scan_s2b_relation_manifest(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  scan_generation TEXT NOT NULL,
  cluster_id INTEGER NOT NULL REFERENCES scan_s2b_cluster(id),
  spc INTEGER NOT NULL,
  db INTEGER NOT NULL,
  rel INTEGER NOT NULL,
  fork INTEGER NOT NULL,
  state TEXT NOT NULL CHECK(state IN ('active','partial','quarantined')),
  observed_first INTEGER NOT NULL,
  observed_last INTEGER NOT NULL,
  block_count INTEGER NOT NULL CHECK(block_count>0),
  reason_token TEXT NOT NULL,
  UNIQUE(cluster_id,spc,db,rel,fork))

table scan_s2b_rescue on scan_s2b_rescue
  CREATE TABLE scan_s2b_rescue(
  scan_generation TEXT NOT NULL,
  candidate_id INTEGER NOT NULL REFERENCES scan_candidate(id),
  state TEXT NOT NULL CHECK(state IN ('ambiguous','unattributed','content_conflict',
  'incomplete_topology','unsupported_tablespace')),
  reason_token TEXT NOT NULL,
  PRIMARY KEY(scan_generation,candidate_id))

table scan_s2b_v2_assignment_ref on scan_s2b_v2_assignment_ref
  CREATE TABLE scan_s2b_v2_assignment_ref(
  assignment_id INTEGER NOT NULL REFERENCES scan_s2b_v2_page_assignment(id),
  block_ref_id INTEGER NOT NULL REFERENCES scan_wal_block_ref(id),
  PRIMARY KEY(assignment_id,block_ref_id))

table scan_s2b_v2_block_variant on scan_s2b_v2_block_variant
  CREATE TABLE scan_s2b_v2_block_variant(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  relation_set_id INTEGER NOT NULL REFERENCES scan_s2b_v2_relation_set(id),
  absolute_block INTEGER NOT NULL,
  content_id INTEGER NOT NULL REFERENCES scan_s2b_v2_page_content(id),
  min_lsn_hi INTEGER NOT NULL,
  min_lsn_lo INTEGER NOT NULL,
  max_lsn_hi INTEGER NOT NULL,
  max_lsn_lo INTEGER NOT NULL,
  assignment_count INTEGER NOT NULL CHECK(assignment_count>0),
  source_count INTEGER NOT NULL CHECK(source_count>0),
  structural_state TEXT NOT NULL CHECK(structural_state IN ('confirmed_candidate',
  'rescue_nonconflict','rescue_conflict')),
  txn_state TEXT NOT NULL CHECK(txn_state='not_evaluated'),
  UNIQUE(relation_set_id,absolute_block,content_id))

table scan_s2b_v2_branch on scan_s2b_v2_branch
  CREATE TABLE scan_s2b_v2_branch(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  relation_set_id INTEGER NOT NULL REFERENCES scan_s2b_v2_relation_set(id),
  kind TEXT NOT NULL CHECK(kind IN ('confirmed_candidate_base','rescue_nonconflict_base',
  'single_block_overlay')),
  parent_branch_id INTEGER REFERENCES scan_s2b_v2_branch(id),
  overlay_block INTEGER,
  overlay_variant_id INTEGER REFERENCES scan_s2b_v2_block_variant(id),
  final_confirmation TEXT NOT NULL CHECK(final_confirmation='pending'),
  branch_key TEXT NOT NULL,
  branch_fingerprint TEXT NOT NULL CHECK(length(branch_fingerprint)=64),
  CHECK((kind IN ('confirmed_candidate_base','rescue_nonconflict_base') AND parent_branch_id IS
  NULL AND overlay_block IS NULL AND overlay_variant_id IS NULL) OR (kind='single_block_overlay'
  AND parent_branch_id IS NOT NULL AND overlay_block IS NOT NULL AND overlay_variant_id IS NOT
  NULL)),
  UNIQUE(relation_set_id,branch_key))

table scan_s2b_v2_branch_page on scan_s2b_v2_branch_page
  CREATE TABLE scan_s2b_v2_branch_page(
  branch_id INTEGER NOT NULL REFERENCES scan_s2b_v2_branch(id),
  absolute_block INTEGER NOT NULL,
  variant_id INTEGER NOT NULL REFERENCES scan_s2b_v2_block_variant(id),
  role TEXT NOT NULL CHECK(role IN ('base','overlay')),
  PRIMARY KEY(branch_id,absolute_block))

table scan_s2b_v2_generation on scan_s2b_v2_generation
  CREATE TABLE scan_s2b_v2_generation(
  scan_generation TEXT PRIMARY KEY REFERENCES scan_s2_generation(scan_generation),
  schema_version INTEGER NOT NULL CHECK(schema_version=2),
  pg_major INTEGER NOT NULL CHECK(pg_major=16),
  state TEXT NOT NULL CHECK(state IN ('collecting','complete','failed')),
  active INTEGER NOT NULL CHECK(active IN (0,1)),
  algorithm_version TEXT NOT NULL,
  task_identity_fingerprint TEXT NOT NULL CHECK(length(task_identity_fingerprint)=64),
  inventory_fingerprint TEXT NOT NULL CHECK(length(inventory_fingerprint)=64),
  s2a_evidence_fingerprint TEXT NOT NULL CHECK(length(s2a_evidence_fingerprint)=64),
  content_fingerprint TEXT NOT NULL CHECK(length(content_fingerprint) IN (0,64)),
  assignment_fingerprint TEXT NOT NULL CHECK(length(assignment_fingerprint) IN (0,64)),
  branch_fingerprint TEXT NOT NULL CHECK(length(branch_fingerprint) IN (0,64)),
  materialization_generation TEXT NOT NULL,
  report_json TEXT NOT NULL DEFAULT '',
  valid_page_occurrences INTEGER NOT NULL DEFAULT 0 CHECK(valid_page_occurrences>=0),
  unique_contents INTEGER NOT NULL DEFAULT 0 CHECK(unique_contents>=0),
  dedup_saved_bytes INTEGER NOT NULL DEFAULT 0 CHECK(dedup_saved_bytes>=0),
  pack_count INTEGER NOT NULL DEFAULT 0 CHECK(pack_count>=0),
  pack_bytes INTEGER NOT NULL DEFAULT 0 CHECK(pack_bytes>=0),
  assignment_count INTEGER NOT NULL DEFAULT 0 CHECK(assignment_count>=0),
  unattributed_sources INTEGER NOT NULL DEFAULT 0 CHECK(unattributed_sources>=0),
  multiple_assignment_sources INTEGER NOT NULL DEFAULT 0 CHECK(multiple_assignment_sources>=0),
  relation_sets INTEGER NOT NULL DEFAULT 0 CHECK(relation_sets>=0),
  missing_ranges INTEGER NOT NULL DEFAULT 0 CHECK(missing_ranges>=0),
  confirmed_candidate_pages INTEGER NOT NULL DEFAULT 0 CHECK(confirmed_candidate_pages>=0),
  rescue_nonconflict_pages INTEGER NOT NULL DEFAULT 0 CHECK(rescue_nonconflict_pages>=0),
  conflict_blocks INTEGER NOT NULL DEFAULT 0 CHECK(conflict_blocks>=0),
  conflict_variants INTEGER NOT NULL DEFAULT 0 CHECK(conflict_variants>=0),
  overlay_count INTEGER NOT NULL DEFAULT 0 CHECK(overlay_count>=0),
  version_mismatch_suspected INTEGER NOT NULL DEFAULT 0 CHECK(version_mismatch_suspected>=0))

table scan_s2b_v2_missing_range on scan_s2b_v2_missing_range
  CREATE TABLE scan_s2b_v2_missing_range(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  relation_set_id INTEGER NOT NULL REFERENCES scan_s2b_v2_relation_set(id),
  branch_id INTEGER REFERENCES scan_s2b_v2_branch(id),
  start_block INTEGER NOT NULL,
  end_block INTEGER NOT NULL,
  reason_token TEXT NOT NULL CHECK(reason_token IN ('no_assignment','not_confirmed',
  'variant_unresolved')),
  CHECK(end_block>=start_block),
  UNIQUE(relation_set_id,branch_id,start_block,end_block,reason_token))

table scan_s2b_v2_observation on scan_s2b_v2_observation
  CREATE TABLE scan_s2b_v2_observation(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  scan_generation TEXT NOT NULL REFERENCES scan_s2b_v2_generation(scan_generation),
  entity_kind TEXT NOT NULL,
  entity_id INTEGER NOT NULL,
  reason_token TEXT NOT NULL,
  count INTEGER NOT NULL CHECK(count>=0),
  small_details TEXT NOT NULL)

table scan_s2b_v2_pack on scan_s2b_v2_pack
  CREATE TABLE scan_s2b_v2_pack(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  scan_generation TEXT NOT NULL REFERENCES scan_s2b_v2_generation(scan_generation),
  ordinal INTEGER NOT NULL CHECK(ordinal>=0),
  relative_path TEXT NOT NULL,
  page_count INTEGER NOT NULL CHECK(page_count>0),
  byte_size INTEGER NOT NULL CHECK(byte_size>0 AND byte_size%8192=0 AND byte_size<=268435456),
  sha256 TEXT NOT NULL CHECK(length(sha256)=64),
  state TEXT NOT NULL CHECK(state='complete'),
  UNIQUE(scan_generation,ordinal),
  UNIQUE(scan_generation,relative_path))

table scan_s2b_v2_page_assignment on scan_s2b_v2_page_assignment
  CREATE TABLE scan_s2b_v2_page_assignment(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  scan_generation TEXT NOT NULL,
  page_source_id INTEGER NOT NULL REFERENCES scan_s2b_v2_page_source(id),
  record_end_hi INTEGER NOT NULL,
  record_end_lo INTEGER NOT NULL,
  system_hi INTEGER NOT NULL,
  system_lo INTEGER NOT NULL,
  timeline INTEGER NOT NULL,
  spc INTEGER NOT NULL,
  db INTEGER NOT NULL,
  rel INTEGER NOT NULL,
  fork INTEGER NOT NULL,
  absolute_block INTEGER NOT NULL,
  assignment_kind TEXT NOT NULL CHECK(assignment_kind IN ('sole','alternative')),
  UNIQUE(page_source_id,system_hi,system_lo,timeline,spc,db,rel,fork,absolute_block))

table scan_s2b_v2_page_content on scan_s2b_v2_page_content
  CREATE TABLE scan_s2b_v2_page_content(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  scan_generation TEXT NOT NULL,
  sha256 TEXT NOT NULL CHECK(length(sha256)=64),
  pack_id INTEGER NOT NULL REFERENCES scan_s2b_v2_pack(id),
  pack_offset INTEGER NOT NULL CHECK(pack_offset>=0 AND pack_offset%8192=0),
  page_length INTEGER NOT NULL CHECK(page_length=8192),
  pd_lsn_hi INTEGER NOT NULL,
  pd_lsn_lo INTEGER NOT NULL,
  validation_state TEXT NOT NULL CHECK(validation_state='pg16_relation_page'),
  header_fingerprint TEXT NOT NULL CHECK(length(header_fingerprint)=64),
  UNIQUE(scan_generation,sha256),
  UNIQUE(pack_id,pack_offset))

table scan_s2b_v2_page_source on scan_s2b_v2_page_source
  CREATE TABLE scan_s2b_v2_page_source(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  scan_generation TEXT NOT NULL,
  candidate_id INTEGER NOT NULL UNIQUE REFERENCES scan_candidate(id),
  artifact_id INTEGER NOT NULL REFERENCES scan_artifact(id),
  source_id INTEGER NOT NULL REFERENCES scan_source(id),
  virtual_sector INTEGER NOT NULL CHECK(virtual_sector>=0),
  content_id INTEGER NOT NULL REFERENCES scan_s2b_v2_page_content(id),
  artifact_sha256 TEXT NOT NULL CHECK(length(artifact_sha256)=64),
  lineage_fingerprint TEXT NOT NULL CHECK(length(lineage_fingerprint)=64),
  assignment_state TEXT NOT NULL CHECK(assignment_state IN ('none','single','multiple')),
  reason_token TEXT NOT NULL)

table scan_s2b_v2_relation_set on scan_s2b_v2_relation_set
  CREATE TABLE scan_s2b_v2_relation_set(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  scan_generation TEXT NOT NULL,
  system_hi INTEGER NOT NULL,
  system_lo INTEGER NOT NULL,
  timeline INTEGER NOT NULL,
  spc INTEGER NOT NULL,
  db INTEGER NOT NULL,
  rel INTEGER NOT NULL,
  fork INTEGER NOT NULL,
  observed_min_block INTEGER NOT NULL,
  observed_max_block INTEGER NOT NULL,
  assigned_block_count INTEGER NOT NULL CHECK(assigned_block_count>0),
  upper_bound_known INTEGER NOT NULL CHECK(upper_bound_known=0),
  state TEXT NOT NULL,
  reason_token TEXT NOT NULL,
  UNIQUE(scan_generation,system_hi,system_lo,timeline,spc,db,rel,fork))

table scan_s2b_v2_variant_assignment on scan_s2b_v2_variant_assignment
  CREATE TABLE scan_s2b_v2_variant_assignment(
  variant_id INTEGER NOT NULL REFERENCES scan_s2b_v2_block_variant(id),
  assignment_id INTEGER NOT NULL REFERENCES scan_s2b_v2_page_assignment(id),
  PRIMARY KEY(variant_id,assignment_id))

table scan_source on scan_source
  CREATE TABLE scan_source(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  generation TEXT NOT NULL REFERENCES scan_generation(generation),
  ordinal INTEGER NOT NULL CHECK(ordinal>=0),
  source_kind INTEGER NOT NULL CHECK(source_kind BETWEEN 0 AND 3),
  source_path TEXT NOT NULL,
  source_format TEXT NOT NULL,
  capacity_sectors INTEGER NOT NULL CHECK(capacity_sectors>0),
  start_sector INTEGER NOT NULL CHECK(start_sector>=0),
  sector_count INTEGER NOT NULL CHECK(sector_count>0),
  UNIQUE(generation,ordinal))

table scan_wal_block_ref on scan_wal_block_ref
  CREATE TABLE scan_wal_block_ref(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  scan_generation TEXT NOT NULL,
  record_id INTEGER NOT NULL REFERENCES scan_wal_record(id),
  local_id INTEGER NOT NULL,
  system_id_hi INTEGER NOT NULL,
  system_id_lo INTEGER NOT NULL,
  timeline INTEGER NOT NULL,
  end_hi INTEGER NOT NULL,
  end_lo INTEGER NOT NULL,
  block_id INTEGER NOT NULL,
  tablespace_oid INTEGER NOT NULL,
  database_oid INTEGER NOT NULL,
  relation_number INTEGER NOT NULL,
  fork INTEGER NOT NULL,
  block_number INTEGER NOT NULL,
  has_image INTEGER NOT NULL,
  apply_image INTEGER NOT NULL,
  has_data INTEGER NOT NULL,
  will_init INTEGER NOT NULL,
  same_relation INTEGER NOT NULL,
  image_length INTEGER NOT NULL,
  hole_offset INTEGER NOT NULL,
  hole_length INTEGER NOT NULL,
  image_info INTEGER NOT NULL,
  UNIQUE(scan_generation,local_id),
  UNIQUE(record_id,block_id))

table scan_wal_island on scan_wal_island
  CREATE TABLE scan_wal_island(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  scan_generation TEXT NOT NULL,
  local_id INTEGER NOT NULL,
  system_id_hi INTEGER NOT NULL,
  system_id_lo INTEGER NOT NULL,
  timeline INTEGER NOT NULL,
  start_hi INTEGER NOT NULL,
  start_lo INTEGER NOT NULL,
  end_hi INTEGER NOT NULL,
  end_lo INTEGER NOT NULL,
  record_count INTEGER NOT NULL CHECK(record_count>0),
  state TEXT NOT NULL CHECK(state='verified'),
  UNIQUE(scan_generation,local_id))

table scan_wal_page_evidence on scan_wal_page_evidence
  CREATE TABLE scan_wal_page_evidence(
  scan_generation TEXT NOT NULL,
  artifact_id INTEGER NOT NULL REFERENCES scan_artifact(id),
  identity_resolved INTEGER NOT NULL CHECK(identity_resolved IN (0,1)),
  system_id_hi INTEGER NOT NULL CHECK(system_id_hi BETWEEN 0 AND 4294967295),
  system_id_lo INTEGER NOT NULL CHECK(system_id_lo BETWEEN 0 AND 4294967295),
  timeline INTEGER NOT NULL CHECK(timeline BETWEEN 0 AND 4294967295),
  page_addr_hi INTEGER NOT NULL CHECK(page_addr_hi BETWEEN 0 AND 4294967295),
  page_addr_lo INTEGER NOT NULL CHECK(page_addr_lo BETWEEN 0 AND 4294967295),
  remaining_bytes INTEGER NOT NULL CHECK(remaining_bytes>=0),
  long_header INTEGER NOT NULL CHECK(long_header IN (0,1)),
  validation_state TEXT NOT NULL CHECK(validation_state IN ('accepted','duplicate','rejected')),
  reason_token TEXT NOT NULL,
  PRIMARY KEY(scan_generation,artifact_id))

table scan_wal_record on scan_wal_record
  CREATE TABLE scan_wal_record(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  scan_generation TEXT NOT NULL,
  island_id INTEGER NOT NULL REFERENCES scan_wal_island(id),
  local_id INTEGER NOT NULL,
  system_id_hi INTEGER NOT NULL,
  system_id_lo INTEGER NOT NULL,
  timeline INTEGER NOT NULL,
  start_hi INTEGER NOT NULL,
  start_lo INTEGER NOT NULL,
  end_hi INTEGER NOT NULL,
  end_lo INTEGER NOT NULL,
  prev_hi INTEGER NOT NULL,
  prev_lo INTEGER NOT NULL,
  total_length INTEGER NOT NULL,
  transaction_id INTEGER NOT NULL,
  resource_manager INTEGER NOT NULL,
  info INTEGER NOT NULL,
  stored_crc INTEGER NOT NULL,
  crossed_page INTEGER NOT NULL CHECK(crossed_page IN (0,1)),
  UNIQUE(scan_generation,local_id),
  UNIQUE(scan_generation,system_id_hi,system_id_lo,timeline,end_hi,end_lo))

table scan_wal_record_page on scan_wal_record_page
  CREATE TABLE scan_wal_record_page(
  record_id INTEGER NOT NULL REFERENCES scan_wal_record(id),
  artifact_id INTEGER NOT NULL REFERENCES scan_artifact(id),
  PRIMARY KEY(record_id,artifact_id))

table sqlite_sequence on sqlite_sequence
  CREATE TABLE sqlite_sequence(name,seq)

table table_recovery_availability on table_recovery_availability
  CREATE TABLE table_recovery_availability(
  db_oid INTEGER NOT NULL,
  rel_oid INTEGER NOT NULL,
  state TEXT NOT NULL CHECK(state IN ('recoverable','degraded','quarantined')),
  reason TEXT NOT NULL,
  proof_kind TEXT NOT NULL CHECK(proof_kind IN ('verified_direct','verified_fragment',
  'unverified')),
  visibility_kind TEXT NOT NULL CHECK(visibility_kind IN ('clean_mvcc','fragment_hint','unproven')),
  source_identity TEXT NOT NULL,
  source_generation TEXT NOT NULL,
  materialization_generation TEXT NOT NULL,
  tablespace_oid INTEGER NOT NULL,
  relfilenode INTEGER NOT NULL,
  expected_pages INTEGER NOT NULL CHECK(expected_pages>=0),
  bound_pages INTEGER NOT NULL CHECK(bound_pages>=0),
  descriptor_complete INTEGER NOT NULL CHECK(descriptor_complete IN (0,1)),
  transaction_visibility_proven INTEGER NOT NULL CHECK(transaction_visibility_proven IN (0,1)),
  PRIMARY KEY(db_oid,rel_oid))

table task_metadata on task_metadata
  CREATE TABLE task_metadata(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL)

table task_pg_identity on task_pg_identity
  CREATE TABLE task_pg_identity(
  singleton INTEGER PRIMARY KEY CHECK(singleton=1),
  pg_major_version INTEGER NOT NULL CHECK(pg_major_version=16),
  selection_origin TEXT NOT NULL CHECK(length(selection_origin)>0),
  locked INTEGER NOT NULL CHECK(locked=1),
  identity_fingerprint TEXT NOT NULL CHECK(length(identity_fingerprint)=64))

table zediz_page on zediz_page
  CREATE TABLE zediz_page (id INTEGER PRIMARY KEY AUTOINCREMENT,offset INTEGER NOT NULL,img_path
  TEXT NOT NULL)

trigger catalog_locator_collecting_delete on catalog_relation_locator
  CREATE TRIGGER catalog_locator_collecting_delete BEFORE DELETE ON catalog_relation_locator WHEN
  NOT EXISTS(SELECT 1 FROM relation_manifest_generation g WHERE
  g.source_identity=OLD.source_identity AND g.generation=OLD.source_generation AND
  g.state='collecting' AND g.active=0) BEGIN SELECT RAISE(ABORT,
  'catalog locator generation is sealed'); END

trigger catalog_locator_collecting_insert on catalog_relation_locator
  CREATE TRIGGER catalog_locator_collecting_insert BEFORE INSERT ON catalog_relation_locator WHEN
  NOT EXISTS(SELECT 1 FROM relation_manifest_generation g WHERE
  g.source_identity=NEW.source_identity AND g.generation=NEW.source_generation AND
  g.state='collecting' AND g.active=0) BEGIN SELECT RAISE(ABORT,
  'catalog locator generation is not collecting'); END

trigger catalog_locator_collecting_update on catalog_relation_locator
  CREATE TRIGGER catalog_locator_collecting_update BEFORE UPDATE ON catalog_relation_locator WHEN
  NOT EXISTS(SELECT 1 FROM relation_manifest_generation g WHERE
  g.source_identity=OLD.source_identity AND g.generation=OLD.source_generation AND
  g.state='collecting' AND g.active=0) BEGIN SELECT RAISE(ABORT,
  'catalog locator generation is sealed'); END

trigger direct_aux_collecting_delete on direct_auxiliary_manifest
  CREATE TRIGGER direct_aux_collecting_delete BEFORE DELETE ON direct_auxiliary_manifest WHEN NOT
  EXISTS(SELECT 1 FROM relation_manifest_generation g WHERE g.source_identity=OLD.source_identity
  AND g.generation=OLD.source_generation AND g.state='collecting' AND g.active=0) BEGIN SELECT
  RAISE(ABORT,'auxiliary generation is sealed'); END

trigger direct_aux_collecting_insert on direct_auxiliary_manifest
  CREATE TRIGGER direct_aux_collecting_insert BEFORE INSERT ON direct_auxiliary_manifest WHEN NOT
  EXISTS(SELECT 1 FROM relation_manifest_generation g WHERE g.source_identity=NEW.source_identity
  AND g.generation=NEW.source_generation AND g.state='collecting' AND g.active=0) BEGIN SELECT
  RAISE(ABORT,'auxiliary generation is not collecting'); END

trigger direct_aux_collecting_update on direct_auxiliary_manifest
  CREATE TRIGGER direct_aux_collecting_update BEFORE UPDATE ON direct_auxiliary_manifest WHEN NOT
  EXISTS(SELECT 1 FROM relation_manifest_generation g WHERE g.source_identity=OLD.source_identity
  AND g.generation=OLD.source_generation AND g.state='collecting' AND g.active=0) BEGIN SELECT
  RAISE(ABORT,'auxiliary generation is sealed'); END

trigger direct_catalog_directory_collecting_delete on direct_catalog_snapshot_directory
  CREATE TRIGGER direct_catalog_directory_collecting_delete BEFORE DELETE ON
  direct_catalog_snapshot_directory WHEN NOT EXISTS(SELECT 1 FROM relation_manifest_generation g
  WHERE g.source_identity=OLD.source_identity AND g.generation=OLD.source_generation AND
  g.state='collecting' AND g.active=0) BEGIN SELECT RAISE(ABORT,
  'catalog directory generation is sealed'); END

trigger direct_catalog_directory_collecting_insert on direct_catalog_snapshot_directory
  CREATE TRIGGER direct_catalog_directory_collecting_insert BEFORE INSERT ON
  direct_catalog_snapshot_directory WHEN NOT EXISTS(SELECT 1 FROM relation_manifest_generation g
  WHERE g.source_identity=NEW.source_identity AND g.generation=NEW.source_generation AND
  g.state='collecting' AND g.active=0) BEGIN SELECT RAISE(ABORT,
  'catalog directory generation is not collecting'); END

trigger direct_catalog_directory_collecting_update on direct_catalog_snapshot_directory
  CREATE TRIGGER direct_catalog_directory_collecting_update BEFORE UPDATE ON
  direct_catalog_snapshot_directory WHEN NOT EXISTS(SELECT 1 FROM relation_manifest_generation g
  WHERE g.source_identity=OLD.source_identity AND g.generation=OLD.source_generation AND
  g.state='collecting' AND g.active=0) BEGIN SELECT RAISE(ABORT,
  'catalog directory generation is sealed'); END

trigger direct_catalog_snapshot_collecting_delete on direct_catalog_snapshot_proof
  CREATE TRIGGER direct_catalog_snapshot_collecting_delete BEFORE DELETE ON
  direct_catalog_snapshot_proof WHEN NOT EXISTS(SELECT 1 FROM relation_manifest_generation g WHERE
  g.source_identity=OLD.source_identity AND g.generation=OLD.source_generation AND
  g.state='collecting' AND g.active=0) BEGIN SELECT RAISE(ABORT,
  'catalog snapshot generation is sealed'); END

trigger direct_catalog_snapshot_collecting_insert on direct_catalog_snapshot_proof
  CREATE TRIGGER direct_catalog_snapshot_collecting_insert BEFORE INSERT ON
  direct_catalog_snapshot_proof WHEN NOT EXISTS(SELECT 1 FROM relation_manifest_generation g WHERE
  g.source_identity=NEW.source_identity AND g.generation=NEW.source_generation AND
  g.state='collecting' AND g.active=0) BEGIN SELECT RAISE(ABORT,
  'catalog snapshot generation is not collecting'); END

trigger direct_catalog_snapshot_collecting_update on direct_catalog_snapshot_proof
  CREATE TRIGGER direct_catalog_snapshot_collecting_update BEFORE UPDATE ON
  direct_catalog_snapshot_proof WHEN NOT EXISTS(SELECT 1 FROM relation_manifest_generation g WHERE
  g.source_identity=OLD.source_identity AND g.generation=OLD.source_generation AND
  g.state='collecting' AND g.active=0) BEGIN SELECT RAISE(ABORT,
  'catalog snapshot generation is sealed'); END

trigger direct_relmap_collecting_delete on direct_relmap_file
  CREATE TRIGGER direct_relmap_collecting_delete BEFORE DELETE ON direct_relmap_file WHEN NOT
  EXISTS(SELECT 1 FROM relation_manifest_generation g WHERE g.source_identity=OLD.source_identity
  AND g.generation=OLD.source_generation AND g.state='collecting' AND g.active=0) BEGIN SELECT
  RAISE(ABORT,'relmap generation is sealed'); END

trigger direct_relmap_collecting_insert on direct_relmap_file
  CREATE TRIGGER direct_relmap_collecting_insert BEFORE INSERT ON direct_relmap_file WHEN NOT
  EXISTS(SELECT 1 FROM relation_manifest_generation g WHERE g.source_identity=NEW.source_identity
  AND g.generation=NEW.source_generation AND g.state='collecting' AND g.active=0) BEGIN SELECT
  RAISE(ABORT,'relmap generation is not collecting'); END

trigger direct_relmap_collecting_update on direct_relmap_file
  CREATE TRIGGER direct_relmap_collecting_update BEFORE UPDATE ON direct_relmap_file WHEN NOT
  EXISTS(SELECT 1 FROM relation_manifest_generation g WHERE g.source_identity=OLD.source_identity
  AND g.generation=OLD.source_generation AND g.state='collecting' AND g.active=0) BEGIN SELECT
  RAISE(ABORT,'relmap generation is sealed'); END

trigger filenode_page_collecting_delete on cat_filenode_page
  CREATE TRIGGER filenode_page_collecting_delete BEFORE DELETE ON cat_filenode_page WHEN
  OLD.source_generation<>'' AND NOT EXISTS(SELECT 1 FROM relation_manifest_generation g WHERE
  g.source_identity=OLD.source_identity AND g.generation=OLD.source_generation AND
  g.state='collecting' AND g.active=0) BEGIN SELECT RAISE(ABORT,'page generation is sealed'); END

trigger filenode_page_collecting_insert on cat_filenode_page
  CREATE TRIGGER filenode_page_collecting_insert BEFORE INSERT ON cat_filenode_page WHEN
  NEW.source_generation<>'' AND NOT EXISTS(SELECT 1 FROM relation_manifest_generation g WHERE
  g.source_identity=NEW.source_identity AND g.generation=NEW.source_generation AND
  g.state='collecting' AND g.active=0) BEGIN SELECT RAISE(ABORT,
  'page generation is not collecting'); END

trigger filenode_page_collecting_update on cat_filenode_page
  CREATE TRIGGER filenode_page_collecting_update BEFORE UPDATE ON cat_filenode_page WHEN
  OLD.source_generation<>'' AND NOT EXISTS(SELECT 1 FROM relation_manifest_generation g WHERE
  g.source_identity=OLD.source_identity AND g.generation=OLD.source_generation AND
  g.state='collecting' AND g.active=0) BEGIN SELECT RAISE(ABORT,'page generation is sealed'); END

trigger relation_manifest_collecting_delete on relation_file_manifest
  CREATE TRIGGER relation_manifest_collecting_delete BEFORE DELETE ON relation_file_manifest WHEN
  NOT EXISTS(SELECT 1 FROM relation_manifest_generation g WHERE
  g.source_identity=OLD.source_identity AND g.generation=OLD.source_generation AND
  g.state='collecting' AND g.active=0) BEGIN SELECT RAISE(ABORT,'manifest generation is sealed');
  END

trigger relation_manifest_collecting_insert on relation_file_manifest
  CREATE TRIGGER relation_manifest_collecting_insert BEFORE INSERT ON relation_file_manifest WHEN
  NOT EXISTS(SELECT 1 FROM relation_manifest_generation g WHERE
  g.source_identity=NEW.source_identity AND g.generation=NEW.source_generation AND
  g.state='collecting' AND g.active=0) BEGIN SELECT RAISE(ABORT,
  'manifest generation is not collecting'); END

trigger relation_manifest_collecting_update on relation_file_manifest
  CREATE TRIGGER relation_manifest_collecting_update BEFORE UPDATE ON relation_file_manifest WHEN
  NOT EXISTS(SELECT 1 FROM relation_manifest_generation g WHERE
  g.source_identity=OLD.source_identity AND g.generation=OLD.source_generation AND
  g.state='collecting' AND g.active=0) BEGIN SELECT RAISE(ABORT,'manifest generation is sealed');
  END

trigger task_pg_identity_no_delete on task_pg_identity
  CREATE TRIGGER task_pg_identity_no_delete BEFORE DELETE ON task_pg_identity BEGIN SELECT
  RAISE(ABORT,'task_identity_immutable'); END

trigger task_pg_identity_no_update on task_pg_identity
  CREATE TRIGGER task_pg_identity_no_update BEFORE UPDATE ON task_pg_identity BEGIN SELECT
  RAISE(ABORT,'task_identity_immutable'); END
