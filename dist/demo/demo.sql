-- The bundled demo database: a small shop, with the things a backup must
-- keep exactly (NULLs, UTF-8 text, decimals as text, blobs, dates, an
-- awkward table name and indexes).
PRAGMA foreign_keys = ON;
BEGIN;
CREATE TABLE customers (
    id INTEGER PRIMARY KEY,
    name VARCHAR(60) NOT NULL,
    city VARCHAR(40),
    joined DATE,
    credit DECIMAL(12,2)
);
CREATE INDEX customers_city ON customers (city);
CREATE TABLE products (
    id INTEGER PRIMARY KEY,
    title VARCHAR(80) NOT NULL UNIQUE,
    price DECIMAL(10,2) NOT NULL,
    weight DOUBLE,
    picture BLOB
);
CREATE TABLE orders (
    id INTEGER PRIMARY KEY,
    customer_id INTEGER NOT NULL REFERENCES customers (id),
    placed TIMESTAMP NOT NULL,
    paid BOOLEAN NOT NULL,
    note TEXT
);
CREATE INDEX orders_customer ON orders (customer_id, placed);
CREATE TABLE order_items (
    order_id INTEGER NOT NULL REFERENCES orders (id),
    product_id INTEGER NOT NULL REFERENCES products (id),
    quantity INTEGER NOT NULL,
    PRIMARY KEY (order_id, product_id)
);
CREATE TABLE "price ""history"".2024" (product_id INTEGER, day DATE, price DECIMAL(10,2));

WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)
INSERT INTO customers
SELECT i,
       CASE i % 4 WHEN 0 THEN '陳小明 ' || i WHEN 1 THEN 'Müller & Söhne ' || i
                  WHEN 2 THEN 'O''Brien ' || i ELSE 'customer ' || i END,
       CASE WHEN i % 7 = 0 THEN NULL ELSE CASE i % 3 WHEN 0 THEN 'Taipei' WHEN 1 THEN 'Hamburg' ELSE 'Cork' END END,
       date('2019-01-01', '+' || (i * 3) || ' days'),
       printf('%.2f', (i * 37 % 100000) / 100.0)
FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120)
INSERT INTO products
SELECT i, 'product ' || i, printf('%.2f', 1 + (i * 13 % 9000) / 100.0), i * 0.125,
       CASE WHEN i % 3 = 0 THEN NULL ELSE randomblob(64 + i) END
FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
INSERT INTO orders
SELECT i, 1 + i * 7 % 500, datetime('2023-01-01 08:00:00', '+' || (i * 577) || ' minutes'),
       i % 5 <> 0, CASE WHEN i % 9 = 0 THEN 'leave at the door' || char(10) || '請放門口' END
FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
INSERT INTO order_items
SELECT i, 1 + i * 11 % 120, 1 + i % 6 FROM n
UNION ALL SELECT i, 1 + (i * 11 + 5) % 120, 1 + i % 3 FROM n WHERE i % 2 = 0;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 365)
INSERT INTO "price ""history"".2024"
SELECT 1 + i % 120, date('2024-01-01', '+' || (i - 1) || ' days'), printf('%.2f', 1 + i / 10.0)
FROM n;
COMMIT;
