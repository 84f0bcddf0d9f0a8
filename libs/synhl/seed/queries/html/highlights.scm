; HTML highlights.
(comment) @comment
(tag_name) @tag
(erroneous_end_tag_name) @tag
(doctype) @constant
(attribute_name) @attribute
(attribute_value) @string
(quoted_attribute_value) @string
(entity) @constant.character.escape
["<" ">" "</" "/>" "<!"] @punctuation.bracket
"=" @punctuation.delimiter
