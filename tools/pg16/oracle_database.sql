-- Oracles of one database of a fixture, run by build_one_cluster.sh against the disposable
-- copy with psql variables :fixture (the fixture's data folder, read with
-- pg_read_binary_file so the oracle sees exactly the stored bytes) and :out (the folder).

-- Every relation that has storage, with the file the server maps it to.
\set f :out '/relations.tsv'
\o :f
copy (select c.oid, n.nspname, c.relname, c.relkind, c.relpersistence, pg_relation_filenode(c.oid), pg_relation_filepath(c.oid) from pg_class c join pg_namespace n on n.oid = c.relnamespace where pg_relation_filepath(c.oid) is not null order by c.oid) to stdout;
\o

create extension if not exists pageinspect;
create temporary table oracle_files as
  select c.oid as relid, c.relkind, pg_relation_filepath(c.oid) as path,
         (pg_stat_file(:'fixture' || '/' || pg_relation_filepath(c.oid), true)).size as bytes
    from pg_class c
   where pg_relation_filepath(c.oid) is not null and c.relpersistence <> 't';

-- Main-fork files of heaps, TOAST tables and materialized views: one row per line pointer.
\set f :out '/heap_items.tsv'
\o :f
copy (select f.path, b.blkno, i.lp, i.lp_off, i.lp_flags, i.lp_len from oracle_files f cross join lateral generate_series(0, coalesce(f.bytes, 0) / 8192 - 1) b(blkno) cross join lateral heap_page_items(pg_read_binary_file(:'fixture' || '/' || f.path, b.blkno::bigint * 8192, 8192)) i where f.relkind in ('r', 't', 'm') order by f.path, b.blkno, i.lp) to stdout;
\o

-- Block counts of every main-fork file (relation kinds: r t m i S ...).
\set f :out '/relation_blocks.tsv'
\o :f
copy (select path, relkind, coalesce(bytes, -1) / 8192 from oracle_files order by path) to stdout;
\o
