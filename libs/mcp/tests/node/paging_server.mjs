// A low-level SDK Server over standard I/O whose tools/list answers in pages of
// two tools, linked by nextCursor.
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const tools = ['t1', 't2', 't3', 't4', 't5'].map((name) => ({ name, inputSchema: { type: 'object' } }));
const server = new Server({ name: 'sdk-paging', version: '1.0.0' }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async (request) => {
  const start = Number(request.params?.cursor ?? 0);
  const page = tools.slice(start, start + 2);
  return start + 2 < tools.length ? { tools: page, nextCursor: String(start + 2) } : { tools: page };
});
server.setRequestHandler(CallToolRequestSchema, async (request) => ({
  content: [{ type: 'text', text: `called ${request.params.name}` }],
}));
await server.connect(new StdioServerTransport());
