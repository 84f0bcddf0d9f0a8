; CSS highlights.
(comment) @comment
(tag_name) @tag
(class_name) @type
(id_name) @constant
(property_name) @variable.other.member
(feature_name) @variable.other.member
(attribute_name) @attribute
(pseudo_class_selector (class_name) @attribute)
(pseudo_element_selector (tag_name) @attribute)
(function_name) @function
(string_value) @string
(color_value) @constant.builtin
(integer_value) @constant.numeric.integer
(float_value) @constant.numeric.float
(unit) @type
(plain_value) @constant
(important) @keyword
(at_keyword) @keyword
["@media" "@import" "@charset" "@namespace" "@supports" "@keyframes" "and" "not" "only" "or"] @keyword
["(" ")" "[" "]" "{" "}"] @punctuation.bracket
["," ";" ":" "::" "."] @punctuation.delimiter
[">" "~" "+" "*" "="] @operator
