"""Power-flow engine for unbalanced multi-conductor distribution networks.

The engine is the extension module ``load_flow_engine.ondrel``.
"""
