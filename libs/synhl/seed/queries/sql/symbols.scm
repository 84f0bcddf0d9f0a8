; SQL outline.
(create_table (object_reference name: (identifier) @symbol.class.name)) @symbol.class
(create_view (object_reference name: (identifier) @symbol.class.name)) @symbol.class
(create_index column: (_) @symbol.field.name) @symbol.field
(column_definition name: (identifier) @symbol.field.name) @symbol.field
