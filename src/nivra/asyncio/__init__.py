"""The asyncio client: Connection and ConnectionPool."""
