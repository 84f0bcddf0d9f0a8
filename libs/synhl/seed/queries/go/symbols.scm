; Go outline.
(function_declaration name: (identifier) @symbol.function.name) @symbol.function
(method_declaration name: (field_identifier) @symbol.method.name) @symbol.method
(type_spec name: (type_identifier) @symbol.type.name type: (struct_type)) @symbol.struct
(type_spec name: (type_identifier) @symbol.interface.name type: (interface_type)) @symbol.interface
(const_spec name: (identifier) @symbol.constant.name) @symbol.constant
