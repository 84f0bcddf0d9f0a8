; SQL highlights.
(comment) @comment
(marginalia) @comment
(literal) @string
(identifier) @variable
(object_reference name: (identifier) @type)
(field name: (identifier) @variable.other.member)
(invocation (object_reference name: (identifier) @function))
[(keyword_select) (keyword_from) (keyword_where) (keyword_insert) (keyword_into) (keyword_values)
 (keyword_update) (keyword_set) (keyword_delete) (keyword_create) (keyword_table) (keyword_drop)
 (keyword_alter) (keyword_join) (keyword_on) (keyword_and) (keyword_or) (keyword_not) (keyword_as)
 (keyword_order) (keyword_group) (keyword_by) (keyword_having) (keyword_limit) (keyword_null)
 (keyword_primary) (keyword_key) (keyword_index)] @keyword
["(" ")"] @punctuation.bracket
["," "." ";"] @punctuation.delimiter
["=" "<" ">" "<=" ">=" "<>" "!=" "+" "-" "*" "/"] @operator
