-- WAL oracles of a PostgreSQL 16 fixture, run against the disposable copy in database
-- postgres with :out, :wal_end (the fixture's last record start, or its insert position
-- after an immediate stop) and :wal_end_inclusive (1 when :wal_end is a record start to keep).
create extension if not exists pg_walinspect;
select (select min(name) from pg_ls_waldir() where name ~ '^[0-9A-F]{24}$') as first_segment \gset
-- The start of the oldest segment the fixture kept (timeline, log, segment in the name).
select (substr(:'first_segment', 9, 8) || '/' ||
        lpad(to_hex(('x' || substr(:'first_segment', 17, 8))::bit(32)::bigint *
                    (select setting::bigint from pg_settings where name = 'wal_segment_size')), 8, '0'))::pg_lsn
       as wal_start \gset

\set f :out '/wal_records.tsv'
\o :f
copy (select start_lsn, end_lsn, prev_lsn, xid, resource_manager, record_type, record_length, main_data_length, fpi_length, block_ref from pg_get_wal_records_info(:'wal_start', pg_current_wal_flush_lsn()) where start_lsn < :'wal_end'::pg_lsn or (:wal_end_inclusive = 1 and start_lsn = :'wal_end'::pg_lsn) order by start_lsn) to stdout;
\o

\set f :out '/wal_blocks.tsv'
\o :f
copy (select start_lsn, block_id, reltablespace, reldatabase, relfilenode, relforknumber, relblocknumber, block_data_length, block_fpi_length, block_fpi_info, case when block_fpi_info is not null and not ('COMPRESS_PGLZ' = any(block_fpi_info) or 'COMPRESS_LZ4' = any(block_fpi_info) or 'COMPRESS_ZSTD' = any(block_fpi_info)) then encode(block_fpi_data, 'hex') end from pg_get_wal_block_info(:'wal_start', pg_current_wal_flush_lsn(), true) where start_lsn < :'wal_end'::pg_lsn or (:wal_end_inclusive = 1 and start_lsn = :'wal_end'::pg_lsn) order by start_lsn, block_id) to stdout;
\o
