; SQL indentation.
[(select) (from) (where) (column_definitions) (list) (subquery)] @indent
")" @outdent
