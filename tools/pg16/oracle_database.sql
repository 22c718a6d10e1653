-- Oracles of one database of a fixture, run by build_one_cluster.sh against the disposable
-- copy with psql variables :fixture (the fixture's data folder, read with
-- pg_read_binary_file so the oracle sees exactly the stored bytes) and :out (the folder).

-- Every relation that has storage, with the file the server maps it to.
\set f :out '/relations.tsv'
\o :f
copy (select c.oid, n.nspname, c.relname, c.relkind, c.relpersistence, pg_relation_filenode(c.oid), pg_relation_filepath(c.oid) from pg_class c join pg_namespace n on n.oid = c.relnamespace where pg_relation_filepath(c.oid) is not null order by c.oid) to stdout;
\o

-- The four catalogs' rows as the server shows them, each with its ctid, captured before the
-- extension and the temporary table below add rows of their own to this copy's catalog.
\set f :out '/catalog_class.tsv'
\o :f
copy (select ctid, oid::text, relname::text, relnamespace::text, reltype::text, reloftype::text, relowner::text, relam::text, relfilenode::text, reltablespace::text, relpages::text, reltuples::text, relallvisible::text, reltoastrelid::text, relhasindex::text, relisshared::text, relpersistence::text, relkind::text, relnatts::text, relchecks::text, relhasrules::text, relhastriggers::text, relhassubclass::text, relrowsecurity::text, relforcerowsecurity::text, relispopulated::text, relreplident::text, relispartition::text, relrewrite::text, relfrozenxid::text, relminmxid::text from pg_class order by ctid) to stdout;
\o
\set f :out '/catalog_attribute.tsv'
\o :f
copy (select ctid, attrelid::text, attname::text, atttypid::text, attlen::text, attnum::text, attcacheoff::text, atttypmod::text, attndims::text, attbyval::text, attalign::text, attstorage::text, attcompression::text, attnotnull::text, atthasdef::text, atthasmissing::text, attidentity::text, attgenerated::text, attisdropped::text, attislocal::text, attinhcount::text, attstattarget::text, attcollation::text from pg_attribute order by ctid) to stdout;
\o
\set f :out '/catalog_namespace.tsv'
\o :f
copy (select ctid, oid::text, nspname::text, nspowner::text from pg_namespace order by ctid) to stdout;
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
