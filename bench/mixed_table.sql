-- The mixed table of the row and export benches: psql -v name=<table> -v rows=<count>.
-- int4, text, numeric(12,2), timestamp, jsonb, text; one row in 100 holds a 9,600-character
-- value kept external, every other one of them pglz-compressed to about 3.3 KB.
create table :name (id int4, name text, amount numeric(12,2), at timestamp, doc jsonb, note text);
insert into :name select i, 'name ' || i, (i * 1.37)::numeric(12,2),
    timestamp '2020-01-01' + i * interval '1 second',
    jsonb_build_object('k', i, 'tag', 'x' || (i % 97)),
    case when i % 200 = 0
         then (select string_agg(md5((i * 1000 + k)::text), '') from generate_series(1, 300) k)
         when i % 200 = 100
         then repeat((select string_agg(md5((i * 1000 + k)::text), '') from generate_series(1, 100) k), 3)
         else 'note ' || i end
  from generate_series(1, :rows) i;
