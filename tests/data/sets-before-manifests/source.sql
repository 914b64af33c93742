CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL, city TEXT, joined DATE);
INSERT INTO customers VALUES (1, 'Ada', 'London', '2024-01-05'), (2, '陳大文', '台北', NULL), (3, 'O''Brien "Bo"', NULL, '2023-12-31');
CREATE TABLE "price ""history"".2024" (id INTEGER PRIMARY KEY, price REAL, note TEXT, raw BLOB);
INSERT INTO "price ""history"".2024" VALUES (1, 9.5, 'tab	and
newline', X'00FF10'), (2, -0.25, '', NULL), (3, NULL, NULL, X'');
CREATE TABLE orders (id INTEGER PRIMARY KEY, customer INTEGER REFERENCES customers(id), total NUMERIC(10,2));
CREATE INDEX orders_by_customer ON orders (customer);
INSERT INTO orders VALUES (10, 1, 12.30), (11, 2, 0), (12, 3, 99999999.99);
