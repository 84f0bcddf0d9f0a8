// An MCP server built with the official SDK, spoken to over standard I/O:
// the real peer of the client tests.
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { z } from 'zod';

const server = new McpServer({ name: 'sdk-stdio', version: '1.0.0' });

server.registerTool('echo', { description: 'Echoes its text', inputSchema: { text: z.string() } }, async ({ text }) => ({
  content: [{ type: 'text', text: `echo: ${text}` }],
}));

server.registerTool('add', { inputSchema: { a: z.number(), b: z.number() } }, async ({ a, b }) => ({
  content: [],
  structuredContent: { sum: a + b },
}));

server.registerTool('fail', {}, async () => ({ content: [{ type: 'text', text: 'it failed' }], isError: true }));

// Asks the client for its roots; the client offers no methods, so the request is refused,
// and the tool still answers.
server.registerTool('ask_roots', {}, async () => {
  try {
    const roots = await server.server.listRoots();
    return { content: [{ type: 'text', text: `roots: ${JSON.stringify(roots)}` }] };
  } catch (e) {
    return { content: [{ type: 'text', text: `roots refused: ${e.message}` }] };
  }
});

server.registerPrompt('greet', { description: 'A greeting', argsSchema: { who: z.string() } }, ({ who }) => ({
  messages: [{ role: 'user', content: { type: 'text', text: `Hello ${who}` } }],
}));

server.registerResource('readme', 'file:///readme.txt', { mimeType: 'text/plain' }, async (uri) => ({
  contents: [{ uri: uri.href, mimeType: 'text/plain', text: 'read me' }],
}));

await server.connect(new StdioServerTransport());
