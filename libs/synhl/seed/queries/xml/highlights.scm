; XML highlights.
(Comment) @comment
(XMLDecl) @keyword
(doctypedecl) @keyword
(STag (Name) @tag)
(ETag (Name) @tag)
(EmptyElemTag (Name) @tag)
(Attribute (Name) @attribute)
(AttValue) @string
(CharRef) @constant.character.escape
(EntityRef) @constant.character.escape
(CDSect) @markup.raw.block
["<" ">" "</" "/>" "<?" "?>"] @punctuation.bracket
"=" @punctuation.delimiter
